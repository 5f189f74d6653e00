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
// would have presented or trusted something else.
//
// libcurl 7.88 matches a kept connection on the certificate path and the roots (file or blob)
// but not on the key path, and on no path's content: a call with the right certificate and a
// key that does not belong to it rode the connection of the right key. Hence one share per
// partition. Host, port and scheme are matched by libcurl for each connection in a share.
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
