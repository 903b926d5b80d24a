// InfluxDB 2.x HTTP API: health, organisations, buckets, a batching write interface with retries,
// Flux queries.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tsdb/influxdb2/flux.h"
#include "util/error.h"

namespace corvane::tsdb::influxdb2 {

// The client's options; the defaults are the production values.
struct Options {
  size_t batch_size = 5000;                        // points per write request
  std::chrono::milliseconds flush_interval{1000};  // buffered points are written at least this often
  size_t retry_buffer_limit = 50000;               // points kept for retrying; the oldest batches go first
  unsigned max_retries = 5;
  std::chrono::milliseconds retry_interval{5000};  // first retry delay
  std::chrono::milliseconds max_retry_interval{125000};
  std::chrono::milliseconds max_retry_time{180000};  // a batch older than this is not retried
  unsigned exponential_base = 2;
  bool retry_jitter = true;  // each delay is drawn from [d, d * base)
  std::chrono::milliseconds http_timeout{20000};
  size_t max_response = size_t{64} << 20;
};

struct Health {
  std::string Status;  // "pass", "fail"; empty when the answer held none
  std::string Message;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After header
};

class Client;

// Buffers lines for one organisation and bucket and writes them in batches. A failed batch whose
// error may pass (no answer, 429, 5xx) is retried with growing delays, within the retry limits.
class WriteApi {
 public:
  WriteApi(const Client& client, std::string org, std::string bucket);
  ~WriteApi();
  WriteApi(const WriteApi&) = delete;
  WriteApi& operator=(const WriteApi&) = delete;

  // Takes one line (ending in '\n'); a full batch is written at once by the caller.
  void WriteLine(std::string_view line);
  // Writes what is buffered now; returns when that write has been answered (written, kept for a
  // retry or dropped).
  void Flush();
  // Writes what is buffered, tries each batch kept for retrying once more, ends the timer task.
  void Close();

  // Batches waiting for a retry, and their points (for tests and logs).
  size_t PendingRetries() const;

 private:
  struct Batch {
    std::string body;
    size_t points = 0;
    unsigned attempts = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point due;
  };
  void SendBuffered();
  // One write attempt; a failure is kept for retrying or dropped. Returns true when written.
  bool Send(Batch b);
  void Keep(Batch b, std::chrono::milliseconds retry_after, const std::string& why);
  void RetryDue(bool all);
  void Run(std::stop_token st);

  const Client& client_;
  const std::string url_;

  std::mutex send_mu_;  // one write request at a time
  std::mutex buf_mu_;
  std::string buf_;
  size_t buf_points_ = 0;

  mutable std::mutex retry_mu_;
  std::condition_variable_any retry_cv_;
  std::deque<Batch> retries_;
  size_t retry_points_ = 0;
  std::mt19937 rng_{std::random_device{}()};
  bool wake_ = false;    // a batch was kept: the timer task recomputes its wait
  bool closed_ = false;  // Close began
  std::jthread task_;
};

class Client {
 public:
  // address: "http://host:port"; token: sent as "Authorization: Token <token>" when not empty.
  Client(std::string address, std::string token, Options options = {});
  ~Client();

  const std::string& Address() const { return addr_; }
  const Options& Opts() const { return opts_; }

  // GET /health under the deadline.
  Result<Health> CheckHealth(std::chrono::milliseconds timeout, const std::atomic<bool>* abort = nullptr) const;
  // The organisation's ID; fails when it does not exist.
  Result<std::string> FindOrganization(std::string_view name) const;
  Result<std::string> CreateOrganization(std::string_view name) const;
  // A bucket with one retention rule (0 seconds: kept for ever).
  Result<> CreateBucket(std::string_view org_id, std::string_view name, int64_t every_seconds) const;
  // The write interface for the organisation and bucket; the client keeps one per pair.
  WriteApi& Writer(std::string_view org, std::string_view bucket);
  // The write endpoint of the organisation and bucket (line protocol, nanoseconds).
  std::string WriteUrl(std::string_view org, std::string_view bucket) const;
  // Runs a Flux text; the records of every table.
  Result<std::vector<Record>> Query(std::string_view org, std::string_view flux) const;
  // Closes the write interfaces (their buffers are written first).
  void Close();

  // Sends one request with the token; shared by the write interface.
  Result<HttpAnswer> Send(std::string method, std::string url, std::string body, std::string content_type,
                                 std::chrono::milliseconds timeout) const;

 private:
  const std::string addr_;
  const std::string token_;
  const Options opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<WriteApi>> writers_;
  std::vector<std::pair<std::string, std::string>> writer_keys_;
};

// The error text of an API answer: "<code>: <message>" from its JSON body, else the status.
std::string ApiError(long status, const std::string& body);

}  // namespace corvane::tsdb::influxdb2
