// The embedded web application: the files of static/, compiled in as byte arrays.
#include <vector>

#include "web/internal.h"

// Turns the table of compiled-in files into one in-memory file system that all callers share. The
// table and its count have C linkage and are defined elsewhere.
struct corvane_static_file {
  const char* path;
  const unsigned char* data;
  unsigned long size;
};
extern "C" const corvane_static_file* corvane_static_files();
extern "C" const unsigned long corvane_static_count;

namespace corvane::web::detail {

std::shared_ptr<const http::MemoryFS> StaticFS() {
  // A local static is built by the first call, and C++ makes other threads wait until it is done.
  static const std::shared_ptr<const http::MemoryFS> fs = [] {
    std::vector<http::MemoryFile> files;
    const corvane_static_file* f = corvane_static_files();
    // A null table gives an empty file system.
    for (unsigned long i = 0; f && i < corvane_static_count; ++i) {
      // The view points straight at the compiled-in bytes, which last as long as the program, so
      // no copy is made here.
      files.push_back({f[i].path, std::string_view(reinterpret_cast<const char*>(f[i].data), f[i].size)});
    }
    return std::make_shared<const http::MemoryFS>(files);
  }();
  return fs;
}

}  // namespace corvane::web::detail
