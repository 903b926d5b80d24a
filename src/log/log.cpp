#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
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

std::optional<Level> ParseLevel(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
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
  for (uint8_t i = 0; i <= static_cast<uint8_t>(max); ++i) out.push_back(static_cast<Level>(i));
  return out;
}

namespace {

bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+'))
      return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string FormatPlain(const Entry& e, std::string_view time_pattern) {
  std::string out = "time=";
  AppendValue(out, time_pattern.empty() ? e.time.Rfc3339() : e.time.Format(time_pattern));
  out += " level=";
  out += LevelText(e.level);
  if (!e.message.empty()) {
    out += " msg=";
    AppendValue(out, e.message);
  }
  for (const auto& [k, v] : e.fields) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v.ToText());
  }
  out += '\n';
  return out;
}

struct Logger::State {
  std::atomic<uint8_t> level{static_cast<uint8_t>(Level::Info)};
  std::mutex mu;  // guards hooks, output, exit handlers
  std::vector<std::shared_ptr<Hook>> hooks;
  std::function<void(std::string_view)> out;
  bool colors = true;
  std::vector<std::function<void()>> exit_handlers;
};

Logger::Logger() : st_(std::make_shared<State>()) {}
void Logger::SetLevel(Level l) { st_->level = static_cast<uint8_t>(l); }
Level Logger::GetLevel() const { return static_cast<Level>(st_->level.load()); }
void Logger::AddHook(std::shared_ptr<Hook> h) {
  std::lock_guard lk(st_->mu);
  st_->hooks.push_back(std::move(h));
}
void Logger::SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lk(st_->mu);
  st_->out = std::move(out);
}
void Logger::SetColors(bool on) {
  std::lock_guard lk(st_->mu);
  st_->colors = on;
}
void Logger::RegisterExitHandler(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  st_->exit_handlers.push_back(std::move(fn));
}
void Logger::RunExitHandlers() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lk(st_->mu);
    handlers.swap(st_->exit_handlers);
  }
  for (auto& h : handlers) h();
}
void Logger::Exit(int code) {
  RunExitHandlers();
  std::fflush(nullptr);
  std::_Exit(code);
}

namespace {

std::string ConsoleLine(const Entry& e, bool colors) {
  int color = 36;
  switch (e.level) {
    case Level::Panic: case Level::Fatal: case Level::Error: color = 31; break;
    case Level::Warn: color = 33; break;
    case Level::Info: color = 36; break;
    default: color = 37; break;
  }
  std::string lv(LevelText(e.level).substr(0, 4));
  for (auto& c : lv) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out;
  if (colors) out += fmt::format("\x1b[{}m{}\x1b[0m", color, lv);
  else out += lv;
  out += fmt::format("[{}] {:<44}", e.time.Format("%Y-%m-%d %H:%M:%S"), e.message);
  for (const auto& [k, v] : e.fields) {
    std::string val;
    AppendValue(val, v.ToText());
    if (colors) out += fmt::format(" \x1b[{}m{}\x1b[0m={}", color, k, val);
    else out += fmt::format(" {}={}", k, val);
  }
  out += '\n';
  return out;
}

}  // namespace

void Logger::Write(Level l, Fields fields, std::string message) {
  if (!Enabled(l)) return;
  Entry e{Time::Now(), l, std::move(message), std::move(fields)};
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lk(st_->mu);
    hooks = st_->hooks;
  }
  for (auto& h : hooks) {
    auto lv = h->Levels();
    if (std::find(lv.begin(), lv.end(), l) == lv.end()) continue;
    if (auto r = h->Fire(e); !r) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", r.error().What().c_str());
      break;
    }
  }
  std::function<void(std::string_view)> out;
  bool colors;
  {
    std::lock_guard lk(st_->mu);
    out = st_->out;
    colors = st_->colors;
  }
  std::string line = ConsoleLine(e, colors);
  if (out) {
    out(line);
  } else if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
    std::fprintf(stderr, "Failed to write to log, %s\n", "short write");
  }
}

Logger& Std() {
  static Logger l;
  return l;
}

Log Log::WithField(std::string key, Value v) const {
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
void Log::Print(Level l, std::string message) const { Std().Write(l, fields_, std::move(message)); }

Log Module(std::string_view name) { return Log(Fields{{"module", Value(std::string(name))}}); }

}  // namespace corvane::log
