/*
 * Sends JSON requests to one current node and turns the answers into results or errors. Open has
 * to succeed first; it pings the nodes in turn and records the one that answered. Every statement
 * then goes through Post, which separates a node that gave no answer from one that answered with
 * an error, and changes node only for the former. mu_ protects just open_ and current_ and is
 * never held during an HTTP call, so requests from several threads can overlap.
 */
#include "tsdb/iotdb/session.h"

#include <fmt/format.h>

#include "tsdb/common/http.h"

namespace corvane::tsdb::iotdb {

namespace {

std::vector<std::string> BaseUrls(std::vector<std::string> nodes) {
  for (auto& n : nodes) {
    while (!n.empty() && n.back() == '/') n.pop_back();
    if (!n.starts_with("http://") && !n.starts_with("https://")) n = "http://" + n;
  }
  return nodes;
}

// The status of a REST answer: success, or the server's code and message.
Result<> Status(const OrderedJson& j) {
  // Bodies without an integer "code" pass as success, since a query result carries data instead of
  // a status. Otherwise only 200 passes; code 600 with message "x" becomes the error "600: x".
  if (!j.is_object()) return {};
  auto code = j.find("code");
  if (code == j.end() || !code->is_number_integer()) return {};
  if (code->get<int64_t>() == 200) return {};
  auto msg = j.find("message");
  return Failf("{}: {}", code->get<int64_t>(), msg != j.end() && msg->is_string() ? msg->get<std::string>() : "");
}

Value ValueOf(const OrderedJson& j) { return FromJson(j, NumberMode::Native); }

}  // namespace

// Timestamps decide when present. Results without time, such as the storage group count, use the
// longest column; At returns null where a shorter one has ended.
size_t DataSet::Rows() const {
  if (!Timestamps.empty()) return Timestamps.size();
  size_t n = 0;
  for (const auto& c : Values) n = std::max(n, c.size());
  return n;
}

// Exact names are tried over all columns before suffixes. "v" then finds "root.plant.pump.temp.v"
// but not "root.plant.pump.rev", because the character before the suffix must be a dot.
int DataSet::Column(std::string_view name) const {
  for (size_t i = 0; i < Columns.size(); ++i) {
    if (Columns[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < Columns.size(); ++i) {
    const std::string& c = Columns[i];
    // The size comparison comes first so that the index of the dot cannot fall below zero.
    if (c.size() > name.size() && c.ends_with(name) && c[c.size() - name.size() - 1] == '.') return static_cast<int>(i);
  }
  return -1;
}

// Accepts the -1 of Column and rows past the end, returning null for both. The pointer refers into
// this DataSet and is valid only while Values is unchanged.
const Value* DataSet::At(int column, size_t row) const {
  if (column < 0 || static_cast<size_t>(column) >= Values.size()) return nullptr;
  const auto& col = Values[static_cast<size_t>(column)];
  return row < col.size() ? &col[row] : nullptr;
}

// Builds parallel arrays: entry i of each belongs to record i. A record with "v" 1.5 and "q" 192
// adds ["v","q"], ["DOUBLE","INT32"] and [1.5,192], so a record's three vectors must have equal
// length.
std::string InsertRecordsBody(const std::vector<InsertRecord>& records) {
  OrderedJson ts = OrderedJson::array(), ms = OrderedJson::array(), dt = OrderedJson::array(),
              vs = OrderedJson::array(), devs = OrderedJson::array();
  for (const auto& r : records) {
    ts.push_back(r.Timestamp);
    ms.push_back(r.Measurements);
    OrderedJson types = OrderedJson::array();
    for (auto t : r.Types) types.push_back(std::string(t));
    dt.push_back(std::move(types));
    OrderedJson values = OrderedJson::array();
    for (const auto& v : r.Values) values.push_back(ToJson(v));
    vs.push_back(std::move(values));
    devs.push_back(r.Device);
  }
  OrderedJson body{{"timestamps", std::move(ts)},   {"measurements_list", std::move(ms)},
                   {"data_types_list", std::move(dt)}, {"values_list", std::move(vs)},
                   {"is_aligned", false},           {"devices", std::move(devs)}};
  return Dump(body);
}

Session::Session(std::vector<std::string> nodes, std::string username, std::string password,
                 std::chrono::milliseconds open_timeout, size_t max_response)
    : nodes_(BaseUrls(std::move(nodes))),
      user_(std::move(username)),
      password_(std::move(password)),
      open_timeout_(open_timeout),
      max_response_(max_response) {}

// Tries every node once, starting at first and wrapping round: with three nodes and first 2 the
// order is 2, 0, 1. first may equal the node count, as Post passes current + 1. If all fail, the
// last node's error is returned.
Result<> Session::OpenFrom(size_t first) {
  // Stays the result for an empty node list, where the loop, and with it the modulo by zero, is
  // never reached.
  Error last("no IoTDB node configured");
  for (size_t k = 0; k < nodes_.size(); ++k) {
    size_t i = (first + k) % nodes_.size();
    auto req = common::NewRequest("GET", nodes_[i] + "/ping", open_timeout_);
    req.username = user_;
    req.password = password_;
    req.max_response = 64 << 10;
    auto r = common::http_client::Perform(req);
    if (!r) {
      last = r.error();
      continue;
    }
    auto j = OrderedJson::parse(r->body, nullptr, false);
    // Status 200 alone is not enough; the body must parse as JSON too, so another web service on
    // that port is not taken for IoTDB.
    if (r->status != 200 || j.is_discarded()) {
      last = Error(fmt::format("{}: ping answered status {}", nodes_[i], r->status));
      continue;
    }
    if (auto s = Status(j); !s) {
      last = s.error();
      continue;
    }
    std::lock_guard lk(mu_);
    open_ = true;
    current_ = i;
    return {};
  }
  std::lock_guard lk(mu_);
  // From here on Post fails at once, without trying the network, until Open succeeds again.
  open_ = false;
  return Fail(last);
}

// Starts at the head of the list, so reopening prefers the first node even if a later one was in
// use.
Result<> Session::Open() { return OpenFrom(0); }

void Session::Close() {
  std::lock_guard lk(mu_);
  open_ = false;
}

bool Session::IsOpen() const {
  std::lock_guard lk(mu_);
  return open_;
}

// transport_failed is set only when the HTTP call yields no response. Bad JSON, an error code or a
// bad HTTP status all mean that the node answered.
Result<OrderedJson> Session::PostTo(const std::string& base, std::string_view path, const std::string& body,
                                    std::chrono::milliseconds timeout, bool& transport_failed) const {
  transport_failed = false;
  auto req = common::NewRequest("POST", base + std::string(path), timeout);
  req.headers = {"Content-Type: application/json"};
  req.body = body;
  req.username = user_;
  req.password = password_;
  req.max_response = max_response_;
  auto r = common::http_client::Perform(req);
  if (!r) {
    transport_failed = true;
    return Fail(r.error());
  }
  auto j = OrderedJson::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Failf("IoTDB answered status {} without JSON", r->status);
  // Checked before the HTTP status, so the server's own code and message win over a bare status
  // number.
  if (auto s = Status(j); !s) return Fail(s.error());
  if (r->status < 200 || r->status > 299) return Failf("IoTDB answered status {}", r->status);
  return j;
}

Result<OrderedJson> Session::Post(std::string_view path, const std::string& body, std::chrono::milliseconds timeout,
                                  bool* unanswered) {
  // Set first, so the early returns for a closed session and a failed reopening report that no
  // node answered.
  if (unanswered) *unanswered = true;
  std::string base;
  size_t current = 0;
  {
    std::lock_guard lk(mu_);
    if (!open_) return Fail("session not opened");
    // The node is copied under the lock because another thread may switch current_ during the
    // request. The copy also fixes where the search for a replacement starts.
    current = current_;
    base = nodes_[current];
  }
  bool broken = false;
  auto r = PostTo(base, path, body, timeout, broken);
  // An answered error is returned as it is; another node is not asked to accept what this one
  // refused.
  if (!broken) {
    if (unanswered) *unanswered = false;
    return r;
  }
  // The node is gone: open the session again, starting with the next node, and repeat once.
  if (auto reopened = OpenFrom(current + 1); !reopened) return r;
  {
    std::lock_guard lk(mu_);
    base = nodes_[current_];
  }
  // The second attempt is final. With a single node, the search wraps round to that same node, so
  // this can also be a plain retry.
  r = PostTo(base, path, body, timeout, broken);
  if (unanswered) *unanswered = broken;
  return r;
}

Result<> Session::ExecuteNonQuery(std::string_view sql, std::chrono::milliseconds timeout) {
  auto r = Post("/rest/v2/nonQuery", Dump(OrderedJson{{"sql", sql}}), timeout);
  if (!r) return Fail(r.error());
  return {};
}

Result<DataSet> Session::ExecuteQuery(std::string_view sql, std::chrono::milliseconds timeout) {
  auto r = Post("/rest/v2/query", Dump(OrderedJson{{"sql", sql}}), timeout);
  if (!r) return Fail(r.error());
  const OrderedJson& j = *r;
  if (!j.is_object()) return Fail("IoTDB answered a query with no result");
  DataSet ds;
  // Names may come under either key; one that is absent or null is skipped.
  for (const char* key : {"expressions", "column_names"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) continue;
    for (const auto& c : *it) ds.Columns.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  }
  if (auto it = j.find("timestamps"); it != j.end() && it->is_array()) {
    // An odd entry becomes 0 instead of being left out, which keeps time and value indexes in
    // step.
    for (const auto& t : *it) ds.Timestamps.push_back(t.is_number_integer() ? t.get<int64_t>() : 0);
  }
  if (auto it = j.find("values"); it != j.end() && it->is_array()) {
    for (const auto& col : *it) {
      // A column that is not an array is still added, empty, so later columns keep the index of
      // their name.
      std::vector<Value> c;
      if (col.is_array()) {
        c.reserve(col.size());
        for (const auto& v : col) c.push_back(ValueOf(v));
      }
      ds.Values.push_back(std::move(c));
    }
  }
  return ds;
}

// Repeating the same records is harmless to the data: IoTDB overwrites a value that has the same
// path and time.
Result<> Session::InsertRecords(const std::vector<InsertRecord>& records, std::chrono::milliseconds timeout,
                               bool* unanswered) {
  auto r = Post("/rest/v2/insertRecords", InsertRecordsBody(records), timeout, unanswered);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace corvane::tsdb::iotdb
