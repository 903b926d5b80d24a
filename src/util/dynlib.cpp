#include "util/dynlib.h"

#include <dlfcn.h>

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

Result<void*> OpenModule(std::string_view what, const std::string& path) {
  if (path.empty() || path.front() != '/') return Failf("{} module not available (not an absolute path: {:?})", what, path);
  if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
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
