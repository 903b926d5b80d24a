#include "util/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

namespace corvane::util {

Result<void*> OpenLibrary(std::string_view what, std::initializer_list<const char*> sonames) {
  std::string tried;
  for (const char* name : sonames) {
    // RTLD_LOCAL: the library's symbols serve only the calls bound here.
    if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
    const char* why = ::dlerror();
    if (!tried.empty()) tried += "; ";
    tried += why ? why : name;
  }
  return Failf("{} library not available ({})", what, tried);
}

Result<void*> LibrarySymbol(void* lib, std::string_view what, const char* symbol) {
  ::dlerror();
  void* p = ::dlsym(lib, symbol);
  if (!p) return Failf("{} library not available (it has no {})", what, symbol);
  return p;
}

Result<void*> OpenModuleImage(std::string_view what, const char* name, std::span<const unsigned char> image) {
  if (image.empty()) return Failf("{} module not available (this program carries none)", what);
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Failf("{} module not available (memfd_create: {})", what, std::strerror(errno));
  // Closed on failure only: the loader knows an opened module by its path, and a later memory
  // file given the same descriptor number would be taken for this one.
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  for (size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("{} module not available (writing its memory file: {})", what, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Nothing can change the bytes between the write and the loader's mappings.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return Failf("{} module not available (sealing its memory file: {})", what, std::strerror(errno));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    closer.fd = -1;
    return h;
  }
  const char* why = ::dlerror();
  return Failf("{} module not available ({})", what, why ? why : path);
}

Result<void*> ModuleSymbol(void* module, std::string_view what, const char* symbol) {
  ::dlerror();
  void* p = ::dlsym(module, symbol);
  if (!p) return Failf("{} module not available (it has no {})", what, symbol);
  return p;
}

}  // namespace corvane::util
