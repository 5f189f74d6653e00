/*
 * Finds a module by the running executable's own path, not the working directory, and tries the
 * places in order until dlopen accepts one.
 */
#include "modules/ModuleLoading.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace paydesk {

void ModuleCloser::operator()(void* handle) const { ::dlclose(handle); }

Module LoadModule(const char* fileName, std::string& tried) {
  std::vector<std::filesystem::path> places;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    tried = "the program's own place cannot be read: " + error.message();
    return nullptr;
  }
  places.push_back(self.parent_path() / fileName);
  places.push_back(self.parent_path() / PAYDESK_MODULE_DIR_FROM_PROGRAM / fileName);
  for (const auto& place : places) {
    // Never unloaded while the process runs: what the module made may outlive its handle.
    if (void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
      return Module(handle);
    }
    // dlerror is read before the next dlopen can replace its text. A module found at the second
    // place still leaves the first failure in `tried`.
    tried.append(tried.empty() ? "" : "; ").append(::dlerror());
  }
  return nullptr;
}

}  // namespace paydesk
