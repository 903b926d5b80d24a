// The InfluxDB log sink: entries become points of an InfluxDB 1.x database, written in batches by
// a sender task (never inside a logging call), and the LoggerFactory answers log queries from it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "log/factory.h"
#include "log/log.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::log::influxdb {

inline constexpr std::string_view kDefaultHost = "localhost";
inline constexpr std::string_view kHostEnv = "INFLUXDB_HOST";
inline constexpr std::string_view kHostFlag = "influxdb.host";
inline constexpr std::string_view kHostUsage = "influxdb server host";
inline constexpr int kPort = 8086;
inline constexpr std::string_view kDatabase = "corvane_logs";
inline constexpr std::string_view kMeasurement = "logs";

// What start-up configures. The password is a secret: never logged or shown.
struct Settings {
  std::string host = std::string(kDefaultHost);
  std::string username;
  std::string password;
};

// Default settings; the environment variable INFLUXDB_HOST replaces the host when set and not empty.
Settings DefaultSettings();
// The value of the flag "influxdb.host" replaces the host.
void ApplyHostFlag(Settings& s, std::string value);

struct Config {
  std::string Host = std::string(kDefaultHost);
  int Port = kPort;
  std::chrono::milliseconds Timeout{10'000};  // every request to the server
  std::string Database = std::string(kDatabase);
  std::string Username;
  std::string Password;
  bool UseHTTPS = false;
  std::string Precision = "ns";  // ns, u (us), ms, s
  std::string AppName = "logs";
  std::string Version = "1.0";
  std::vector<std::string> Tags = {"module", "host", "error"};  // fields promoted to tags
  std::string Measurement = std::string(kMeasurement);
  std::chrono::milliseconds BatchInterval{3000};  // periodic write of the open batch; 0: none
  int BatchCount = 1000;                          // a batch of this many points is written at once
  // Full batches waiting for the sender; one more is dropped (and reported by Fire).
  size_t QueueBatches = 8;
  std::chrono::milliseconds CloseTimeout{2000};  // Close: longest time spent writing what is left
  size_t MaxResponse = 32 << 20;
};

// The Config of the sink over the settings.
Config ConfigFor(const Settings& s);

// An InfluxDB 1.x HTTP API client; every request has a time-out and a response-size cap.
class Client {
 public:
  // Address "http(s)://host:port" of the config, with its user name, password and time-out.
  static Result<std::shared_ptr<Client>> Create(const Config& c);
  const std::string& Address() const { return addr_; }
  Result<> Ping(std::chrono::milliseconds timeout);
  // Runs InfluxQL statements in database db (POST for statements that change the server). The
  // parsed answer is returned; an HTTP error or an error of the answer is an error.
  Result<Json> Query(std::string_view q, std::string_view db, bool post = false);
  // Writes line-protocol points.
  Result<> Write(std::string_view db, std::string_view precision, std::string body,
                 std::function<bool()> cancelled = {});
  // Aborts running requests; later requests fail.
  void Stop();

 private:
  Client() = default;
  std::string addr_;
  Config conf_;
  std::atomic<bool> stopped_{false};
};

// The first error inside a query answer (top level or of a result), if any.
std::optional<Error> AnswerError(const Json& answer);

// The line of an entry: measurement (the entry's field "measurement" when it can be a tag value),
// tags level, logger and the promoted fields, fields (the rest plus "message"), time in the
// precision. A field value that InfluxDB cannot hold (NaN, infinity) is an error.
Result<std::string> BuildLine(const Entry& e, const Config& c);

struct HookStats {
  uint64_t written = 0;  // points acknowledged by the server
  uint64_t failed = 0;   // points of batches the server did not take
  uint64_t dropped = 0;  // points of full batches dropped because the send queue was full
};

// Fire adds the point to the open batch under the hook's lock; a full batch is handed to the
// sender task, which writes it with the client's time-out. The open batch is written by the
// sender every BatchInterval. A slow or hung server therefore never holds up logging: when the
// send queue is full, a full batch is dropped. Errors of full-batch writes are returned by the
// next Fire (the logger prints them); errors of periodic writes are ignored.
class InfluxDBHook : public Hook {
 public:
  ~InfluxDBHook() override;
  std::vector<Level> Levels() const override { return LevelsUpTo(Level::Trace); }
  Result<> Fire(const Entry& e) override;
  // Hands the open batch to the sender, which writes what is left within CloseTimeout; then the
  // sender ends. Idempotent; later entries are dropped.
  void Close();
  HookStats Stats() const;
  Time LastBatchUpdate() const;

 private:
  friend Result<std::shared_ptr<InfluxDBHook>> NewInfluxDB(const Config&, std::vector<std::shared_ptr<Client>>);
  struct Batch {
    std::string body;
    size_t points = 0;
    bool full = false;  // its error goes back to the logger
  };
  InfluxDBHook() = default;
  bool Enqueue(Batch b);  // false when the queue is full or closed
  void Send(std::stop_token st);
  void Write(Batch& b);
  bool GiveUp() const;

  std::shared_ptr<Client> client_;
  Config conf_;

  mutable std::mutex mu_;  // the hook's lock: batch_, pending_, last_update_
  Batch batch_;
  std::optional<Error> pending_;
  Time last_update_;

  mutable std::mutex send_mu_;  // guards queue_, closing_
  std::condition_variable_any send_cv_;
  std::deque<Batch> queue_;
  bool closing_ = false;
  std::atomic<int64_t> give_up_at_{0};  // steady-clock ns after which writes are abandoned; 0: none

  std::atomic<uint64_t> written_{0}, failed_{0}, dropped_{0};
  std::mutex close_mu_;
  std::jthread sender_;
};

// No client: one is created from the config; one: it is used; more: an error. Pings the server
// (5 s), makes sure the database exists and starts the sender task.
Result<std::shared_ptr<InfluxDBHook>> NewInfluxDB(const Config& conf, std::vector<std::shared_ptr<Client>> clients = {});

// The list and count statements of a log query over the measurement (identifier in double
// quotes, values in single quotes, both escaped).
std::pair<std::string, std::string> BuildQueryStatements(std::string_view measurement, std::string_view host,
                                                         std::string_view module, std::string_view level,
                                                         const Time& start, const Time& end, int offset, int limit);

class Factory : public LoggerFactory {
 public:
  explicit Factory(Config conf) : conf_(std::move(conf)) {}
  // Creates the client and the hook (NewInfluxDB with that one client).
  Result<std::shared_ptr<Hook>> CreateHook() override;
  // Keyword and condition are ignored. Before CreateHook: 0 and no entries.
  Result<QueryPage> Query(std::string_view measurement, std::string_view host, std::string_view module,
                          std::string_view level, std::string_view keyword, const Time& start, const Time& end,
                          int offset, int limit, const Condition* condition) override;
  const Config& config() const { return conf_; }
  // Closes the hooks made by this factory (the logger's exit handler).
  void Stop();

 private:
  Config conf_;
  std::mutex mu_;  // guards client_, hooks_
  std::shared_ptr<Client> client_;
  std::vector<std::weak_ptr<InfluxDBHook>> hooks_;
};

// The factory over the config; the logger's exit handlers close its hooks.
std::shared_ptr<Factory> CreateFactory(Config conf, Logger& logger = Std());

// Registers the sink "influxdb" (database "corvane_logs", measurement "logs", port 8086) for
// InitLog.
void RegisterInfluxSink(Settings s);

}  // namespace corvane::log::influxdb
