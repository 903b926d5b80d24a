/*
 * Replaces a file's content through a temporary neighbour: write, sync, close, then rename; a
 * failure at one of these steps unlinks the neighbour and leaves the target alone.
 */
#include "util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane {

Result<> WritePrivateFile(const std::filesystem::path& file, std::string_view data) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmpl = (dir / (file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // created 0600
  if (fd < 0) return Failf("open {}: {}", file.string(), std::strerror(errno));
  auto cleanup = [&](std::string_view what) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Failf("{} {}: {}", what, file.string(), std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return cleanup("chmod");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Before the rename, so that a power cut cannot leave the new name on unwritten data.
  if (::fsync(fd) != 0) return cleanup("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Failf("close {}: {}", file.string(), std::strerror(e));
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Failf("rename {}: {}", file.string(), std::strerror(e));
  }
  return {};
}

}  // namespace corvane
