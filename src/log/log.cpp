/*
 * Turns log calls into text lines and delivers them to hooks and the console. An entry passes the
 * level check, goes to the hooks of its level through a snapshot of the hook table, and is then
 * formatted and written under the output lock. Settings, hooks and exit handlers sit in one shared
 * State, so copies of a Logger act on the same data. The formatters share one quoting path: plain
 * ASCII text goes out as it is, anything else is decoded as UTF-8 and escaped. Failures of hooks,
 * writers and exit handlers are reported straight to standard error, not through the logger.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::log {

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

// Folds ASCII letters by hand, so the result does not depend on the locale. Text that names no
// level, the empty string included, gives nullopt.
std::optional<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "panic") return Level::Panic;
  if (t == "fatal") return Level::Fatal;
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::vector<Level> LevelsUpTo(Level max) {
  std::vector<Level> out;
  // Relies on Level being numbered from Panic = 0 without gaps: Warn is 3, so the result is panic,
  // fatal, error, warn.
  for (uint8_t i = 0; i <= static_cast<uint8_t>(max); ++i) out.push_back(static_cast<Level>(i));
  return out;
}

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; returns the code point (kInvalid for a bad byte) and its
// length (1 for a bad byte). Overlong forms, surrogates and values above U+10FFFF are bad.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t cp;
  char32_t min;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could start only overlong forms, and 0xF5
  // and up would pass U+10FFFF, so none of them may lead. For example C3 A9 gives n = 2 and cp =
  // 3, then (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut off by the end of the text costs one byte; the bytes after it are decoded again
  // on their own.
  if (i + n > s.size()) return {kInvalid, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The check against min catches overlong forms the lead byte lets through: E0 80 80 decodes to
  // 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, n};
}

// Printable as Go's strconv.IsPrint sees it, for the code points that matter in log text: control
// and format characters, separators other than the ASCII space, private use and noncharacters are
// not printable; other code points are.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The last two code points of each plane are noncharacters; the mask finds them in any plane,
  // such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  // Planes 15 and 16 are private use, and DecodeRune yields no valid code point above them.
  if (r >= 0xF0000) return false;
  return true;
}

bool NeedsQuoting(std::string_view s) {
  // Bytes from 0x80 up are not in the plain set, so any non-ASCII text is quoted even when its
  // characters are printable.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Go's %q of a string.
void AppendGoQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == kInvalid) {
      // Escapes just the one bad byte and resumes at the next, so the original bytes can be
      // recovered: a lone 0xFF becomes \xff.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 0xF];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += n;
  }
  out += '"';
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // Counts a bad byte as one character. DecodeRune returns a length of at least 1, so the loop
  // ends on any input.
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).second;
  return count;
}

// The field name a formatter writes: fields that clash with the fixed keys get a prefix.
std::string_view FieldKey(const std::string& k, std::string& scratch) {
  if (k == "time" || k == "msg" || k == "level") {
    // The view returned here points into scratch, otherwise into k, so both must outlive its use.
    scratch = "fields." + k;
    return scratch;
  }
  return k;
}

// Fields in the order the formatters write them (key order after the clash prefix).
std::vector<std::pair<std::string, const Value*>> SortedFields(const Fields& fields) {
  // The pairs own their keys but point at the values inside fields, which must outlive the result.
  std::vector<std::pair<std::string, const Value*>> out;
  out.reserve(fields.size());
  bool clash = false;
  for (const auto& [k, v] : fields) {
    std::string scratch;
    auto key = FieldKey(k, scratch);
    clash = clash || !scratch.empty();
    out.emplace_back(std::string(key), &v);
  }
  // The map already iterates in key order, so sorting is needed only when a prefix moved a key:
  // host, time becomes fields.time, host.
  if (clash) std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void AppendValueText(std::string& out, const Value& v) {
  if (v.IsString()) {
    AppendQuoted(out, v.AsString());
  } else {
    AppendQuoted(out, v.ToText());
  }
}

// Returns the ANSI foreground code: 31 red, 33 yellow, 36 cyan, 37 white. The final return covers
// values outside the enum.
int LevelColor(Level l) {
  switch (l) {
    case Level::Panic: case Level::Fatal: case Level::Error: return 31;
    case Level::Warn: return 33;
    case Level::Info: return 36;
    case Level::Debug: case Level::Trace: return 37;
  }
  return 36;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendGoQuoted(out, value);
  } else {
    out += value;
  }
}

std::string FormatPlain(const Entry& e, std::string_view time_pattern) {
  std::string out = "time=";
  // Both the RFC 3339 form and a pattern with colons or spaces contain characters outside the
  // plain set, so such times come out in quotes.
  AppendQuoted(out, time_pattern.empty() ? e.time.Rfc3339() : e.time.Format(time_pattern));
  out += " level=";
  out += LevelText(e.level);
  if (!e.message.empty()) {
    out += " msg=";
    AppendQuoted(out, e.message);
  }
  for (const auto& [k, v] : SortedFields(e.fields)) {
    out += ' ';
    out += k;
    out += '=';
    AppendValueText(out, *v);
  }
  out += '\n';
  return out;
}

std::string FormatConsole(const Entry& e, bool colors) {
  if (!colors) return FormatPlain(e, "%Y-%m-%d %H:%M:%S");
  const int color = LevelColor(e.level);
  // Cuts to four letters, so warning gives WARN and error gives ERRO. The upper-casing below is
  // bare arithmetic and works because LevelText returns lower-case letters only.
  std::string lv(LevelText(e.level).substr(0, 4));
  for (auto& c : lv) c = static_cast<char>(c - 'a' + 'A');
  std::string_view msg = e.message;
  // Drops one trailing newline, which would otherwise push the fields onto a line of their own.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);

  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}] ", color, lv, e.time.Format("%Y-%m-%d %H:%M:%S"));
  out += msg;
  // Pads by code points, not bytes, so accented text lines up. A 5-character message gets 39
  // spaces here; one of 44 or more gets none and is not cut.
  for (size_t n = RuneCount(msg); n < 44; ++n) out += ' ';
  out += ' ';
  for (const auto& [k, v] : SortedFields(e.fields)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, k);
    AppendValueText(out, *v);
  }
  out += '\n';
  return out;
}

namespace {

using HookTable = std::array<std::vector<std::shared_ptr<Hook>>, kLevelCount>;

Result<> WriteStderr(std::string_view s) {
  // write may take only part of the text, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      // Lower-cases the first letter so the system text reads on after the prefix, as in "write
      // /dev/stderr: bad file descriptor".
      if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
      return Fail("write /dev/stderr: " + why);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Last resort for reporting: a failure here is dropped, since there is no further place to send
// it.
void PrintStderr(const std::string& s) { (void)WriteStderr(s); }

}  // namespace

// Shared by the copies of a Logger. Each mutex guards its own part, and no method here holds two
// of them at once. The level and discard flags are atomic so that the check before each entry
// takes no lock.
struct Logger::State {
  std::atomic<uint8_t> level{static_cast<uint8_t>(Level::Info)};
  std::mutex hooks_mu;  // guards hooks (replaced whole, read as a snapshot)
  // Starts as an empty table, not null, because readers dereference it without a check.
  std::shared_ptr<const HookTable> hooks = std::make_shared<HookTable>();
  std::mutex out_mu;  // guards out and colors; held while a console line is formatted and written
  std::function<Result<>(std::string_view)> out;
  bool colors = true;
  std::atomic<bool> discard{false};
  std::mutex exit_mu;  // guards exit_handlers
  std::vector<std::function<void()>> exit_handlers;
};

Logger::Logger() : st_(std::make_shared<State>()) {}
void Logger::SetLevel(Level l) { st_->level = static_cast<uint8_t>(l); }
// Relaxed order is enough because no other data is published through the level; another thread may
// just see a change slightly later.
Level Logger::GetLevel() const { return static_cast<Level>(st_->level.load(std::memory_order_relaxed)); }

void Logger::AddHook(std::shared_ptr<Hook> h) {
  if (!h) return;
  // Asks the hook before taking the lock, so this call into hook code cannot block other users of
  // the table.
  auto levels = h->Levels();
  std::lock_guard lk(st_->hooks_mu);
  // Changes a copy and then swaps it in. A Write already running keeps its old snapshot, so the
  // vectors it iterates never change under it.
  auto table = std::make_shared<HookTable>(*st_->hooks);
  for (Level l : levels) {
    auto i = static_cast<size_t>(l);
    // Levels outside the table are skipped. A level listed twice adds the hook twice, and it then
    // fires twice per entry.
    if (i < table->size()) (*table)[i].push_back(h);
  }
  st_->hooks = std::move(table);
}

void Logger::SetOutput(std::function<void(std::string_view)> out) {
  // Must be checked before wrapping: the lambda below is never empty itself, so SetWriter could
  // not tell that the default is wanted.
  if (!out) return SetWriter(nullptr);
  SetWriter([out = std::move(out)](std::string_view s) -> Result<> {
    out(s);
    return {};
  });
}

// Also ends discarding, even when out is empty and output returns to standard error. The writer is
// later called with out_mu held, so it must not log to this logger or change its output, which
// would lock the same mutex again.
void Logger::SetWriter(std::function<Result<>(std::string_view)> out) {
  std::lock_guard lk(st_->out_mu);
  st_->out = std::move(out);
  st_->discard.store(false, std::memory_order_relaxed);
}

void Logger::DiscardOutput() {
  std::lock_guard lk(st_->out_mu);
  st_->out = nullptr;
  st_->discard.store(true, std::memory_order_relaxed);
}

bool Logger::Discarding() const { return st_->discard.load(std::memory_order_relaxed); }

bool Logger::HookWants(Level l) const {
  std::shared_ptr<const HookTable> hooks;
  {
    std::lock_guard lk(st_->hooks_mu);
    hooks = st_->hooks;
  }
  // Calls Wants outside the lock. The level is used as an index unchecked, so it must be one of
  // the kLevelCount levels.
  for (const auto& h : (*hooks)[static_cast<size_t>(l)])
    if (h->Wants(l)) return true;
  return false;
}

void Logger::SetColors(bool on) {
  std::lock_guard lk(st_->out_mu);
  st_->colors = on;
}

void Logger::RegisterExitHandler(std::function<void()> fn) {
  std::lock_guard lk(st_->exit_mu);
  st_->exit_handlers.push_back(std::move(fn));
}

void Logger::RunExitHandlers() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lk(st_->exit_mu);
    // Taking the list out under the lock makes each handler run once even if two threads get here.
    // It also lets a handler register another without deadlock; that one waits for a later call.
    handlers.swap(st_->exit_handlers);
  }
  for (auto& h : handlers) {
    // A handler that throws is reported and the remaining ones still run.
    try {
      h();
    } catch (const std::exception& ex) {
      PrintStderr(fmt::format("Error: Logger exit handler error: {}\n", ex.what()));
    } catch (...) {
      PrintStderr("Error: Logger exit handler error\n");
    }
  }
}

void Logger::Exit(int code) {
  RunExitHandlers();
  // _Exit skips static destructors and atexit functions and need not flush stdio, so buffers are
  // flushed here, after the handlers, which may still have written to them.
  std::fflush(nullptr);
  std::_Exit(code);
}

void Logger::Write(Level l, Fields fields, std::string message) {
  if (static_cast<uint8_t>(l) > static_cast<uint8_t>(GetLevel())) return;
  // The time is taken once, so hooks and the console line show the same stamp.
  Entry e{Time::Now(), l, std::move(message), std::move(fields)};

  std::shared_ptr<const HookTable> hooks;
  {
    std::lock_guard lk(st_->hooks_mu);
    hooks = st_->hooks;
  }
  for (const auto& h : (*hooks)[static_cast<size_t>(l)]) {
    // The first failing hook keeps the later ones from seeing this entry, but the console line is
    // still written. Reporting through Write would fire the same hooks again.
    if (auto r = h->Fire(e); !r) {
      PrintStderr(fmt::format("Failed to fire hook: {}\n", r.error().What()));
      break;
    }
  }

  if (Discarding()) return;
  std::lock_guard lk(st_->out_mu);
  // Repeats the check above under the lock, since DiscardOutput may have run in between. The first
  // check just saves taking the lock.
  if (st_->discard.load(std::memory_order_relaxed)) return;
  // Formats inside the lock because colors is guarded by it; writing there too keeps lines from
  // different threads from mixing.
  std::string line = FormatConsole(e, st_->colors);
  Result<> r = st_->out ? st_->out(line) : WriteStderr(line);
  if (!r) PrintStderr(fmt::format("Failed to write to log, {}\n", r.error().What()));
}

// Created on the first call, so it can be used from static initialisers in other source files.
Logger& Std() {
  // Never destroyed: tasks that outlive main (writers, timers) may still log during exit.
  static Logger* const l = new Logger();
  return *l;
}

Log Log::WithField(std::string key, Value v) const {
  // Works on a copy, so a Log can be shared and extended without changing the original; a field of
  // the same name is replaced in the copy.
  Log c = *this;
  c.fields_[std::move(key)] = std::move(v);
  return c;
}

Log Log::WithFields(const Fields& f) const {
  Log c = *this;
  for (const auto& [k, v] : f) c.fields_[k] = v;
  return c;
}

Log Log::WithError(const corvane::Error& e) const { return WithField("error", e.What()); }

void Log::Print(Level l, std::string message) const { logger().Write(l, fields_, std::move(message)); }

Log Module(std::string_view name) { return Log(Fields{{"module", Value(std::string(name))}}); }

}  // namespace corvane::log
