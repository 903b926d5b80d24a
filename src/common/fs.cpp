/*
 * Checks for a path with stat, which follows symbolic links, so a dangling link counts as missing.
 */
#include "common/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvane::common {

bool PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace corvane::common
