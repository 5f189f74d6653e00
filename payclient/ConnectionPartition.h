#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace paydesk {

struct TransportSettings;

// Which file a path named when it was looked at: a file replaced or rewritten under the same
// path gives another stamp. All zero when there is no such file.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;

  static FileStamp Of(const std::string& path);
  auto operator<=>(const FileStamp&) const = default;
};

// What two exchanges must have in common before one may ride a connection that the other
// opened: the same client certificate and key (by path and by the files found there) and the
// same trusted roots. A connection carries the identity it presented in its handshake and the
// verdict on the server that those roots gave, so neither may be borrowed by an exchange that
// would have presented or trusted something else. Host, port and scheme are matched by libcurl
// itself for each connection.
struct ConnectionPartition {
  std::string certificatePath;
  std::string keyPath;
  FileStamp certificateFile;
  FileStamp keyFile;
  std::string rootsPem;   // when given, the roots in use
  std::string rootsPath;  // else this file, or the system's roots when empty
  FileStamp rootsFile;

  static ConnectionPartition Of(const std::string& certificatePath, const std::string& keyPath,
                                const TransportSettings& settings);
  auto operator<=>(const ConnectionPartition&) const = default;
};

}  // namespace paydesk
