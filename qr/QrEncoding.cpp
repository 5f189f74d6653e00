/*
 * Turns text into a square of dark and light modules through an encoder looked up at run time in a
 * shared module. Encode passes its result object as an opaque context, and Accept fills it during
 * the call. Failures come back as text in Encode's buffer and are thrown from here.
 */
#include "qr/QrEncoding.h"

#include <mutex>
#include <stdexcept>

#include "modules/FindSymbol.h"
#include "modules/ModuleLoading.h"
#include "qr/QrModuleEntry.h"

namespace paydesk::qr {
namespace {

constexpr const char* kModuleFile = "paydesk-qr.so";

using EncodeFunction = decltype(&paydesk_qr_encode);

// The module's entry, loaded once by whichever thread first wants it.
EncodeFunction Entry() {
  static std::once_flag once;
  static EncodeFunction entry = nullptr;
  static std::string problem;
  // A failed load returns normally, so it counts as done: later calls don't retry but throw the
  // same stored problem.
  std::call_once(once, [] {
    std::string tried;
    Module module = LoadModule(kModuleFile, tried);
    if (!module) {
      problem = "the QR encoder (" + std::string(kModuleFile) + ") cannot be loaded: " + tried;
      return;
    }
    if (!FindSymbol(module.get(), "paydesk_qr_encode", entry))
      problem = "the QR encoder (" + std::string(kModuleFile) + ") is damaged";
  });
  if (entry == nullptr) throw std::runtime_error(problem);
  return entry;
}

void Accept(void* context, int size, const unsigned char* dark) {
  auto& modules = *static_cast<Modules*>(context);
  modules.size = size;
  const std::size_t count = static_cast<std::size_t>(size) * size;
  // Copied because the encoder's buffer is freed when it returns; size 29 gives 841 entries.
  modules.dark.assign(dark, dark + count);
}

}  // namespace

Modules Encode(const std::string& text, int quietZone) {
  if (text.empty()) throw std::runtime_error("nothing to encode in a QR symbol");
  const EncodeFunction encode = Entry();
  Modules modules;
  char reason[256] = {};
  if (!encode(text.data(), text.size(), quietZone, &modules, &Accept, reason, sizeof reason)) {
    throw std::runtime_error(std::string("no QR symbol: ") + reason);
  }
  return modules;
}

}  // namespace paydesk::qr
