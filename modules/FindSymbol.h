#pragma once

#include <dlfcn.h>

namespace paydesk {

// Sets `function` to the library's symbol `name`, as the function type it is declared with;
// false (and a null function) when the library has no such symbol.
template <typename Function>
bool FindSymbol(void* library, const char* name, Function& function) {
  void* symbol = ::dlsym(library, name);
  function = reinterpret_cast<Function>(symbol);
  return symbol != nullptr;
}

}  // namespace paydesk
