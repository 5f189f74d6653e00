/*
 * Builds the key that decides which exchanges may share connections. ConnectionPartition::Of
 * stamps the files anew at each call, so a certificate replaced under the same path gives a
 * different key.
 */
#include "payclient/ConnectionPartition.h"

#include <sys/stat.h>

#include "payclient/Transport.h"

namespace paydesk {

FileStamp FileStamp::Of(const std::string& path) {
  FileStamp stamp;
  struct stat status {};
  // An empty path or a failed stat is no error here; the stamp stays all zero.
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return stamp;
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.inode = static_cast<std::uint64_t>(status.st_ino);
  stamp.size = static_cast<std::int64_t>(status.st_size);
  // One number for both parts: 2 s and 5 ns give 2,000,000,005.
  stamp.modifiedNanoseconds =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  return stamp;
}

ConnectionPartition ConnectionPartition::Of(const std::string& certificatePath,
                                            const std::string& keyPath,
                                            const TransportSettings& settings) {
  ConnectionPartition partition;
  partition.certificatePath = certificatePath;
  partition.keyPath = keyPath;
  partition.certificateFile = FileStamp::Of(certificatePath);
  partition.keyFile = FileStamp::Of(keyPath);
  // The same precedence as the exchange: roots in memory, else the file, else the system's.
  if (!settings.caBundlePem.empty()) {
    // rootsPath and rootsFile stay empty, so a bundle file that is set but unused does not split
    // partitions.
    partition.rootsPem = settings.caBundlePem;
  } else {
    partition.rootsPath = settings.caBundleFile;
    partition.rootsFile = FileStamp::Of(settings.caBundleFile);
  }
  return partition;
}

}  // namespace paydesk
