// InfluxDB 1.x HTTP API: ping, query, write.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::tsdb::influxdb {

// One series of a statement result; numbers arrive as their exact decimal text.
struct Row {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Values;
  bool Partial = false;
};

struct Message {
  std::string Level;
  std::string Text;
};

// The result of one statement. JSON as the server writes it: "statement_id", "series", "messages",
// "error" (the last three left out when empty).
struct StatementResult {
  int64_t StatementID = 0;
  std::vector<Row> Series;
  std::vector<Message> Messages;
  std::string Err;
};

struct Response {
  std::vector<StatementResult> Results;
  std::string Err;
  // The response's own error, else the first statement error, else empty.
  std::string Error() const;
};

void to_json(OrderedJson& j, const Row& s);
void to_json(OrderedJson& j, const StatementResult& r);

class Client {
 public:
  // base_url: "http://host:port" without a trailing path.
  Client(std::string base_url, std::string username, std::string password, size_t max_response);

  const std::string& BaseUrl() const { return base_; }
  Result<> Ping(std::chrono::milliseconds timeout, const std::atomic<bool>* abort = nullptr) const;
  // Sends the command (statements joined by ";") against the database (may be empty). A response
  // that reports errors is a response; only transport failures and unreadable answers fail.
  Result<Response> Query(std::string_view database, std::string_view command, std::chrono::milliseconds timeout) const;
  // Writes line-protocol lines. `retry` (when given) tells whether a failure may pass when the
  // same lines are sent again: no answer, or a server error (5xx); a refusal of the lines (4xx) is final.
  // `status` (when given) receives the HTTP status, 0 without an answer.
  Result<> Write(std::string_view database, std::string_view precision, const std::string& body,
                 std::chrono::milliseconds timeout, bool* retry = nullptr, long* status = nullptr) const;

 private:
  std::string base_;
  std::string user_;
  std::string password_;
  size_t max_response_;
};

}  // namespace corvane::tsdb::influxdb
