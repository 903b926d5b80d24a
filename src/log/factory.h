// Log sinks: the LoggerFactory contract, the stored message record, the current factory and the
// registry of sink factories selectable by name.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "log/query.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::log {

// One stored log entry as a query returns it. JSON keys: "host", "module", "timestamp",
// "message", "error", "tags", "level".
struct Message {
  std::string Host;
  std::string Module;
  std::string Timestamp;
  std::string Msg;  // "message" (a member cannot share the record's name)
  std::string Error;
  ValueMap Tags;
  std::string Level;

  friend bool operator==(const log::Message&, const log::Message&) = default;
};

OrderedJson ToJson(const log::Message& m);
// Missing keys stay empty; a key of the wrong type is an error.
Result<log::Message> MessageFromJson(const Json& j);

struct QueryPage {
  int64_t Total = 0;
  std::vector<log::Message> Messages;
};

// The contract of a log sink: it creates the hook that receives entries and answers queries for
// stored entries. Empty texts and numbers <= 0 mean "no filter" / "no limit"; condition may be null.
class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual Result<std::shared_ptr<Hook>> CreateHook() = 0;
  virtual Result<QueryPage> Query(std::string_view store, std::string_view host, std::string_view module,
                                  std::string_view level, std::string_view keyword, const Time& start,
                                  const Time& end, int offset, int limit, const Condition* condition) = 0;
};

// A hook that takes no levels, so a logger never calls it.
class NoopHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {}; }
  Result<> Fire(const Entry&) override { return {}; }
};

// The factory in place while no sink is chosen: a NoopHook, and queries answer 0 and no entries.
class NoopLoggerFactory : public LoggerFactory {
 public:
  Result<std::shared_ptr<Hook>> CreateHook() override { return std::make_shared<NoopHook>(); }
  Result<QueryPage> Query(std::string_view, std::string_view, std::string_view, std::string_view,
                          std::string_view, const Time&, const Time&, int, int, const Condition*) override {
    return QueryPage{};
  }
};

// The process-wide current factory (initially a NoopLoggerFactory). Thread-safe.
std::shared_ptr<LoggerFactory> CurrentLoggerFactory();

// Makes the factory current, asks it for its hook and adds the hook to the logger. A CreateHook
// error is returned; the factory then stays current without a hook.
Result<> SetLoggerFactory(std::shared_ptr<LoggerFactory> factory, Logger& logger = Std());

// Sink factories by name ("es", "file", "influxdb"), registered by the sink libraries at start-up
// and consulted by InitLog. A maker may fail (for example when its client cannot be set up).
using SinkMaker = std::function<Result<std::shared_ptr<LoggerFactory>>()>;
void RegisterSinkFactory(std::string name, SinkMaker maker);  // replaces an earlier one of that name
std::optional<SinkMaker> FindSinkFactory(std::string_view name);

}  // namespace corvane::log
