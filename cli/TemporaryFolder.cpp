/*
 * Creates a uniquely named folder and removes it on destruction.
 */
#include "cli/TemporaryFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace paydesk::cli {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "paydesk-cli-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder: " + std::string(strerror(errno)));
  }
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace paydesk::cli
