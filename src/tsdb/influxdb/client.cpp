/*
 * Speaks the InfluxDB 1.x HTTP API: builds a request, performs it through the shared client and
 * turns the answer into plain structs or an error. Query answers pass through ReadResponse and
 * ReadSeries, which leave defaults where the JSON lacks something instead of failing. Errors come
 * on two levels, a failed Result when there is no usable answer and Response::Error for what the
 * server reports inside one, so a caller of Query checks both. The client keeps no state between
 * calls and sends the credentials with each.
 */
#include "tsdb/influxdb/client.h"

#include <fmt/format.h>

#include "tsdb/common/exact_json.h"
#include "tsdb/common/http.h"
#include "util/url.h"

namespace corvane::tsdb::influxdb {

namespace {

// Takes the result of Find directly: a missing member and one that is not a string both read as
// empty.
std::string TextOf(const Value* v) { return v != nullptr && v->IsString() ? v->AsString() : std::string(); }

// The "error" member of a JSON body, else the body itself.
std::string ErrorText(const std::string& body) {
  auto v = common::ParseExactJson(body);
  if (v && v->IsMap()) {
    // A missing or empty "error" falls through, so the caller gets the raw body instead of no
    // text.
    if (auto e = TextOf(v->Find("error")); !e.empty()) return e;
  }
  std::string t = body;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// A member that is missing or of the wrong type keeps its default. Row lengths are not compared
// with Columns, so readers have to bound an index by both.
Row ReadSeries(const Value& v) {
  Row s;
  if (!v.IsMap()) return s;
  s.Name = TextOf(v.Find("name"));
  if (const Value* tags = v.Find("tags"); tags != nullptr && tags->IsMap()) {
    for (const auto& [k, t] : tags->AsMap()) s.Tags[k] = t.IsString() ? t.AsString() : t.ToText();
  }
  if (const Value* cols = v.Find("columns"); cols != nullptr && cols->IsList()) {
    for (const auto& c : cols->AsList()) s.Columns.push_back(c.IsString() ? c.AsString() : c.ToText());
  }
  if (const Value* rows = v.Find("values"); rows != nullptr && rows->IsList()) {
    for (const auto& r : rows->AsList()) {
      if (r.IsList()) s.Values.push_back(r.AsList());
    }
  }
  if (const Value* p = v.Find("partial"); p != nullptr && p->IsBool()) s.Partial = p->AsBool();
  return s;
}

Response ReadResponse(const Value& v) {
  Response r;
  r.Err = TextOf(v.Find("error"));
  const Value* results = v.Find("results");
  if (results == nullptr || !results->IsList()) return r;
  for (const auto& e : results->AsList()) {
    StatementResult sr;
    if (!e.IsMap()) {
      // An entry that is no object still takes its place, because Connector::Query matches results
      // to points by position; dropping it would shift the later ones.
      r.Results.push_back(std::move(sr));
      continue;
    }
    if (const Value* id = e.Find("statement_id"); id != nullptr) sr.StatementID = id->ToInt64().value_or(0);
    if (const Value* series = e.Find("series"); series != nullptr && series->IsList()) {
      for (const auto& s : series->AsList()) sr.Series.push_back(ReadSeries(s));
    }
    if (const Value* msgs = e.Find("messages"); msgs != nullptr && msgs->IsList()) {
      for (const auto& m : msgs->AsList()) {
        if (m.IsMap()) sr.Messages.push_back(Message{TextOf(m.Find("level")), TextOf(m.Find("text"))});
      }
    }
    sr.Err = TextOf(e.Find("error"));
    r.Results.push_back(std::move(sr));
  }
  return r;
}

}  // namespace

std::string Response::Error() const {
  if (!Err.empty()) return Err;
  for (const auto& r : Results) {
    if (!r.Err.empty()) return r.Err;
  }
  return {};
}

void to_json(OrderedJson& j, const Row& s) {
  j = OrderedJson::object();
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Tags.empty()) j["tags"] = s.Tags;
  if (!s.Columns.empty()) j["columns"] = s.Columns;
  if (!s.Values.empty()) {
    OrderedJson rows = OrderedJson::array();
    for (const auto& r : s.Values) {
      OrderedJson row = OrderedJson::array();
      for (const auto& v : r) row.push_back(ToJson(v));
      rows.push_back(std::move(row));
    }
    j["values"] = std::move(rows);
  }
  if (s.Partial) j["partial"] = true;
}

void to_json(OrderedJson& j, const StatementResult& r) {
  j = OrderedJson::object();
  j["statement_id"] = r.StatementID;
  if (!r.Series.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : r.Series) a.push_back(s);
    j["series"] = std::move(a);
  }
  if (!r.Messages.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& m : r.Messages) a.push_back(OrderedJson{{"level", m.Level}, {"text", m.Text}});
    j["messages"] = std::move(a);
  }
  if (!r.Err.empty()) j["error"] = r.Err;
}

Client::Client(std::string base_url, std::string username, std::string password, size_t max_response)
    : base_(std::move(base_url)), user_(std::move(username)), password_(std::move(password)), max_response_(max_response) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<> Client::Ping(std::chrono::milliseconds timeout, const std::atomic<bool>* abort) const {
  auto req = common::NewRequest("GET", base_ + "/ping", timeout, abort);
  req.username = user_;
  req.password = password_;
  req.max_response = 64 << 10;
  auto resp = common::http_client::Perform(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 204) return Fail(ErrorText(resp->body));
  return {};
}

Result<Response> Client::Query(std::string_view database, std::string_view command,
                               std::chrono::milliseconds timeout) const {
  auto req = common::NewRequest("POST", base_ + "/query", timeout);
  req.headers = {"Content-Type: application/x-www-form-urlencoded"};
  // The command travels in the form body, not in the URL, so URL length limits do not bound it.
  req.body = FormEncode({{"q", command}, {"db", database}});
  req.username = user_;
  req.password = password_;
  req.max_response = max_response_;
  auto resp = common::http_client::Perform(req);
  if (!resp) return Fail(resp.error());
  // A 5xx without the version header may come from something in front of the database, a proxy
  // say, so its body is not decoded. With the header, decoding goes on to find the server's own
  // message.
  if (resp->Header("X-Influxdb-Version").empty() && resp->status >= 500) {
    return Failf("received status code {} from server", resp->status);
  }
  auto v = common::ParseExactJson(resp->body);
  if (!v || !v->IsMap()) {
    return Failf("unable to decode json: received status code {} err: {}", resp->status,
                 v ? std::string("not an object") : v.error().What());
  }
  Response r = ReadResponse(*v);
  // A non-200 answer that explains itself is returned as a Response: 400 with {"error":"x"}
  // succeeds here and leaves x in Err. Without an error text the status itself becomes the
  // failure.
  if (resp->status != 200 && r.Error().empty()) return Failf("received status code {} from server", resp->status);
  return r;
}

Result<> Client::Write(std::string_view database, std::string_view precision, const std::string& body,
                       std::chrono::milliseconds timeout, bool* retry, long* status) const {
  // Set before the request, so a transport failure returns with retry true and status 0. After a
  // success retry is still true; it has a meaning only when Write fails.
  if (retry) *retry = true;
  if (status) *status = 0;
  auto req = common::NewRequest(
      "POST", fmt::format("{}/write?db={}&precision={}", base_, PercentEncode(database), PercentEncode(precision)),
      timeout);
  req.headers = {"Content-Type: text/plain; charset=utf-8"};
  req.body = body;
  req.username = user_;
  req.password = password_;
  req.max_response = 1 << 20;
  auto resp = common::http_client::Perform(req);
  if (!resp) return Fail(resp.error());
  if (status) *status = resp->status;
  if (resp->status != 204 && resp->status != 200) {
    // The server has answered here: 503 leaves retry true, 400 makes it false.
    if (retry) *retry = resp->status >= 500;
    return Fail(ErrorText(resp->body));
  }
  return {};
}

}  // namespace corvane::tsdb::influxdb
