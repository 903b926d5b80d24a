// The Elasticsearch log sink: a client over the configured nodes, a hook that turns entries into
// documents and hands them to a bulk indexer, and the LoggerFactory that answers log queries from
// the index.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/factory.h"
#include "log/log.h"
#include "log/query.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::log::elastic {

inline constexpr std::string_view kDefaultAddr = "http://127.0.0.1:9200";
inline constexpr std::string_view kAddrEnv = "ES_ADDR";
inline constexpr std::string_view kAddrFlag = "es.addr";
inline constexpr std::string_view kAddrUsage = "elasticsearch listen address";
inline constexpr std::string_view kIndex = "logs";
inline constexpr std::string_view kBulkProcessorName = "corvane.log.bulk.processor";

// The bulk indexer. A request waits in a bounded queue until a worker takes it into its batch; a
// worker sends its batch at bulk_actions requests, bulk_size bytes or flush_interval, and retries
// a failed batch with back-off. When the queue is full (both workers stuck on a slow or dead
// server), new requests are dropped at once, so logging never waits for the server.
struct BulkOptions {
  std::string name = std::string(kBulkProcessorName);
  int workers = 2;
  std::chrono::milliseconds flush_interval{1000};
  size_t bulk_actions = 1000;
  size_t bulk_size = 5'242'880;
  std::chrono::milliseconds backoff_initial{200};
  std::chrono::milliseconds backoff_max{10'000};
  int max_retries = 10;              // after that the batch is given up
  size_t queue_capacity = 10'000;    // requests waiting for a worker
  size_t queue_max_bytes = 16 << 20;
  std::chrono::milliseconds close_timeout{2000};  // Close: longest time spent sending what is left
};

struct Settings {
  std::string addr = std::string(kDefaultAddr);  // node URLs separated by ","
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds healthcheck_timeout{5000};
  size_t max_response = 32 << 20;
  BulkOptions bulk;
};

// Default settings; the environment variable ES_ADDR replaces the address when set and not empty.
Settings DefaultSettings();
// The value of the flag "es.addr" replaces the address (an empty value too).
void ApplyAddrFlag(Settings& s, std::string value);

struct HttpResult {
  long status = 0;
  std::string body;
};

// The nodes of the cluster, used in turn; a node that cannot be reached is skipped for that
// request. Every request has a time-out and a response-size cap.
class Client {
 public:
  // Each address must be an http or https URL with a host; at least one node must answer the
  // health check. Error texts: the bad address, or "no Elasticsearch node available".
  static Result<std::shared_ptr<Client>> Connect(const std::vector<std::string>& urls, const Settings& s);

  // path starts with "/" (query included). Any HTTP status is a result; transport failures on
  // every node are an error.
  Result<HttpResult> Do(std::string_view method, std::string_view path, std::string body = {},
                        std::string_view content_type = {}, std::chrono::milliseconds timeout = {},
                        std::function<bool()> cancelled = {});
  // Aborts running requests; later requests fail.
  void Stop();
  bool Stopped() const { return stopped_; }
  const std::vector<std::string>& Nodes() const { return nodes_; }

 private:
  Client() = default;
  std::vector<std::string> nodes_;  // without trailing "/"
  Settings settings_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

class BulkProcessor;

struct BulkStats {
  uint64_t queued = 0;   // accepted by Add
  uint64_t indexed = 0;  // acknowledged by the server
  uint64_t failed = 0;   // given up after errors
  uint64_t dropped = 0;  // refused by Add because the queue was full
};

class ElasticHook : public Hook {
 public:
  ~ElasticHook() override;
  std::vector<Level> Levels() const override { return levels_; }
  // Builds the document and queues it for the bulk indexer; never waits for the server and never
  // returns an error (delivery failures are not reported to the logger).
  Result<> Fire(const Entry& e) override;
  // Stops the bulk indexer: what is queued is sent within close_timeout, then the workers end.
  void Cancel();
  // Asks the workers to send what they hold now.
  void Flush();
  BulkStats Stats() const;

 private:
  friend Result<std::shared_ptr<ElasticHook>> NewBulkProcessorElasticHookWithFunc(
      std::shared_ptr<Client>, std::string, Level, std::function<std::string()>, const BulkOptions&);
  ElasticHook() = default;
  std::shared_ptr<Client> client_;
  std::string host_;
  std::function<std::string()> index_;
  std::vector<Level> levels_;
  std::unique_ptr<BulkProcessor> processor_;
};

// Starts the bulk indexer, takes the levels panic..level, and creates the index with the log
// mapping when it does not exist ("cannot create index" when the creation is not acknowledged).
Result<std::shared_ptr<ElasticHook>> NewBulkProcessorElasticHook(std::shared_ptr<Client> client, std::string host,
                                                                 Level level, std::string index,
                                                                 const BulkOptions& opts = {});
Result<std::shared_ptr<ElasticHook>> NewBulkProcessorElasticHookWithFunc(std::shared_ptr<Client> client,
                                                                         std::string host, Level level,
                                                                         std::function<std::string()> index,
                                                                         const BulkOptions& opts = {});

class Factory : public LoggerFactory {
 public:
  Result<std::shared_ptr<Hook>> CreateHook() override;
  Result<QueryPage> Query(std::string_view index, std::string_view host, std::string_view module,
                          std::string_view level, std::string_view keyword, const Time& start, const Time& end,
                          int offset, int limit, const Condition* condition) override;
  void SetHost(std::string host);
  void SetLevel(Level level);
  const std::shared_ptr<Client>& client() const { return client_; }
  // Stops the hooks made by this factory and the client (the logger's exit handler).
  void Stop();

 private:
  friend Result<std::shared_ptr<Factory>> CreateFactory(std::string index, const Settings& s, Logger& logger);
  Factory() = default;
  std::shared_ptr<Client> client_;
  BulkOptions bulk_;
  std::mutex mu_;  // guards level_, host_, hooks_
  Level level_ = Level::Info;
  std::string index_;
  std::string host_;
  std::vector<std::weak_ptr<ElasticHook>> hooks_;
};

// Connects the client over the addresses of the settings. Errors: "elastic address is empty",
// "connect elastic error: <cause>". Registers an exit handler with the logger that stops the
// factory's hooks and the client.
Result<std::shared_ptr<Factory>> CreateFactory(std::string index, const Settings& s, Logger& logger = Std());

// Registers the sink "es" (index "logs") for InitLog. A factory that cannot be created is logged
// at fatal level, which ends the process with status 1.
void RegisterElasticSink(Settings s);

// The body of the index creation: the field mapping of log documents.
OrderedJson IndexMapping();
// The document of an entry: level upper-cased, error text, module, the other fields as tags, the
// time in UTC as RFC 3339 with nanoseconds.
log::Message BuildDocument(const Entry& e, std::string_view host);
// The search body of a log query (boolean query, newest first, from/size when given). The level
// is searched upper-cased, as documents hold it.
OrderedJson BuildSearchBody(std::string_view host, std::string_view module, std::string_view level,
                            std::string_view keyword, const Time& start, const Time& end, int offset, int limit,
                            const Condition* condition);

}  // namespace corvane::log::elastic
