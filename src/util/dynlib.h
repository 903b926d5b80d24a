// Optional client libraries (HTTP, SQL servers, Redis) are opened when a configuration first uses
// them instead of being linked: the gateway then maps only what it runs, and a box without one of
// them still starts and reports "<what> library not available" where that library is needed.
//
// An API is a list X(member, symbol) of the library's functions; each member gets the type of the
// function the library's own header declares, so a call through it is checked like a direct call.
#pragma once
#include <initializer_list>
#include <span>

#include "util/error.h"

namespace corvane::util {

// Opens the first of sonames that loads, once per process; the handle is never closed.
Result<void*> OpenLibrary(std::string_view what, std::initializer_list<const char*> sonames);
// The address of symbol in an opened library.
Result<void*> LibrarySymbol(void* lib, std::string_view what, const char* symbol);

// A module of our own (a part of the gateway built as a shared object so that its libraries are
// mapped only once it is used) travels inside the program as bytes: they are copied into an
// anonymous sealed memory file and opened from there, so no file on disk, in the environment or
// in the working folder can stand in for it, and a program copied alone carries its own module.
// `name` labels the memory file (/proc/<pid>/maps). Errors read "<what> module not available
// (<reason>)". The handle and its memory file are never closed.
Result<void*> OpenModuleImage(std::string_view what, const char* name, std::span<const unsigned char> image);
// The address of symbol in an opened module.
Result<void*> ModuleSymbol(void* module, std::string_view what, const char* symbol);

}  // namespace corvane::util

// The typed entry `symbol` of an opened module: Result<decltype(&::symbol)>.
#define CORVANE_DYNLIB_MODULE_ENTRY(module, what, symbol)                                          \
  [&]() -> ::corvane::Result<decltype(&::symbol)> {                                                 \
    auto s = ::corvane::util::ModuleSymbol(module, what, #symbol);                                  \
    if (!s) return std::unexpected(s.error());                                                      \
    return reinterpret_cast<decltype(&::symbol)>(*s);                                               \
  }()

#define CORVANE_DYNLIB_MEMBER_(member, symbol) decltype(&::symbol) member = nullptr;
#define CORVANE_DYNLIB_BIND_(member, symbol)                                          \
  if (auto s = ::corvane::util::LibrarySymbol(*lib, what, #symbol); !s)                \
    return std::unexpected(s.error());                                                \
  else                                                                                \
    api.member = reinterpret_cast<decltype(api.member)>(*s);

// struct Name with one typed function pointer per entry of LIST.
#define CORVANE_DYNLIB_API(Name, LIST) \
  struct Name {                        \
    LIST(CORVANE_DYNLIB_MEMBER_)       \
  };

// Defines `Result<const Name*> Fn()`: opens the library at the first call (thread-safe)
// and binds every function; later calls return the same table or the same error.
#define CORVANE_DYNLIB_LOADER(Fn, Name, LIST, what_text, ...)                                    \
  ::corvane::Result<const Name*> Fn() {                                                          \
    static const ::corvane::Result<Name> loaded = []() -> ::corvane::Result<Name> {               \
      constexpr std::string_view what = what_text;                                               \
      auto lib = ::corvane::util::OpenLibrary(what, {__VA_ARGS__});                              \
      if (!lib) return std::unexpected(lib.error());                                             \
      Name api;                                                                                  \
      LIST(CORVANE_DYNLIB_BIND_)                                                                 \
      return api;                                                                                \
    }();                                                                                         \
    if (!loaded) return std::unexpected(loaded.error());                                         \
    return &*loaded;                                                                             \
  }
