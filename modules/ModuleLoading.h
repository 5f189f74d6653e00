#pragma once

#include <memory>
#include <string>

namespace paydesk {

struct ModuleCloser {
  void operator()(void* handle) const;
};
// A module loaded with dlopen; closing it leaves it in the process (RTLD_NODELETE), since what
// it made may still point into it.
using Module = std::unique_ptr<void, ModuleCloser>;

// Loads one of the program's modules (`fileName`, "paydesk-qr.so" say) from beside the program,
// as in the build tree, else from where it is installed relative to the program. Null when it
// is in neither place; `tried` then says why, place by place.
Module LoadModule(const char* fileName, std::string& tried);

}  // namespace paydesk
