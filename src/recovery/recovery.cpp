/*
 * Turns a caught exception into text, a stack trace on standard error and an error log line.
 * Recovery passes the exception being handled to Report, which gets the text, prints the trace and
 * then logs. StackTrace has two versions, chosen at compile time: libbacktrace, or the C library's
 * backtrace. The trace shows the stack at the call to Report, not at the throw, whose frames are
 * already unwound.
 */
#include "recovery/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>
#if defined(CORVANE_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "log/log.h"

namespace corvane::recovery {
namespace {

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name that is
// not mangled, such as "main", fails to demangle and is returned as it is.
std::string Demangle(const char* sym) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(sym, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(sym);
}

#if defined(CORVANE_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)

struct Frames {
  backtrace_state* state;
  std::string out;
  int n = 0;
};

void OnError(void*, const char*, int) {}

void OnSymbol(void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
  auto* f = static_cast<Frames*>(data);
  f->out += sym != nullptr ? Demangle(sym) : std::string("??");
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* fn) {
  auto* f = static_cast<Frames*>(data);
  // An address of all one bits names no code, so it gets no line and no number. Returning 0
  // continues the walk; any other value would stop it.
  if (pc == static_cast<uintptr_t>(-1)) return 0;
  f->out += "  #" + std::to_string(f->n++) + " " + fmt::format("{:#x}", pc) + " ";
  if (fn != nullptr) f->out += Demangle(fn);
  else backtrace_syminfo(f->state, pc, OnSymbol, OnError, f);
  if (file != nullptr) f->out += " at " + std::string(file) + ":" + std::to_string(line);
  f->out += "\n";
  return 0;
}

std::string StackTrace() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, OnError, nullptr);
  if (state == nullptr) return "  (no stack trace)\n";
  Frames f{state, {}};
  backtrace_full(state, 2, OnFrame, OnError, &f);  // from the caller of PrintStack
  return f.out;
}

#else

// "binary(mangled+0x1f) [0x...]" with the symbol demangled where possible.
std::string Demangled(std::string_view line) {
  const auto open = line.find('(');
  // For "app(_Z3foov+0x1f) [0x4012]" the part between '(' and '+' is demangled, giving
  // "app(foo()+0x1f) [0x4012]". "app(+0x1f)" holds no symbol and is returned unchanged.
  const auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(line);
  const std::string sym(line.substr(open + 1, plus - open - 1));
  return std::string(line.substr(0, open + 1)) + Demangle(sym.c_str()) + std::string(line.substr(plus));
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    // Skips the first two entries, meant for StackTrace and PrintStack. The strings share one
    // block with the array, so a single free releases them.
    for (int i = 2; i < n; ++i) out += "  " + Demangled(syms[i]) + "\n";
    std::free(syms);
  }
  return out;
}

#endif

// Must stay out of line, because both versions of StackTrace skip a fixed number of frames that
// counts this one.
__attribute__((noinline)) void PrintStack(const std::string& fault) {
  const std::string out = "fault: " + fault + "\nstack trace:\n" + StackTrace();
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Rethrowing is how the type behind the pointer is found. The null check has to come first, as
// rethrow_exception requires a non-null pointer.
std::string FaultText(const std::exception_ptr& fault) {
  if (!fault) return "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string Report(const std::exception_ptr& fault) {
  std::string text = FaultText(fault);
  PrintStack(text);
  log::Module("system").Error("[Recovery] panic recovered:{}", text);
  return text;
}

std::string Recovery() { return Report(std::current_exception()); }

}  // namespace corvane::recovery
