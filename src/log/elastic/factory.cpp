/*
 * Creates the hooks that write log entries to Elasticsearch and answers log queries from it.
 * CreateFactory connects one client, which the hooks and Query share, and registers an exit
 * handler that stops them all. Query has BuildSearchBody turn the filters into a search, posts it
 * and decodes the hits into a page of messages. Host and level are settings for hooks yet to be
 * created, so they have to be set before CreateHook.
 */
#include "log/elastic/elastic.h"
#include "util/url.h"

namespace corvane::log::elastic {

namespace {

std::vector<std::string> SplitAddr(std::string_view addr) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = addr.find(',', start);
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and the client then judges each piece
    // as a URL.
    out.emplace_back(addr.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Changes ASCII letters only. Queries need it because documents hold the level in upper case and
// the exact match on that field is case-sensitive.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An exact match, such as {"term":{"host":"web1"}}.
OrderedJson Term(const char* field, std::string_view value) {
  OrderedJson q;
  q["term"][field] = std::string(value);
  return q;
}

OrderedJson Match(const std::string& field, OrderedJson value) {
  OrderedJson q;
  q["match"][field]["query"] = std::move(value);
  return q;
}

// The clauses of one Ands map: a prefix match for log_username, a full-text match otherwise.
void AndClauses(const Ands& ands, OrderedJson& must) {
  for (const auto& [name, value] : ands) {
    // A prefix query takes text, so a value of another type is converted first; "ad" then finds
    // "admin". Other fields keep the JSON type of their value.
    if (name == "log_username") {
      OrderedJson q;
      q["prefix"]["tags.log_username"] = value.IsString() ? value.AsString() : value.ToText();
      must.push_back(std::move(q));
    } else {
      must.push_back(Match("tags." + name, corvane::ToJson(value)));
    }
  }
}

OrderedJson BoolMust(OrderedJson must) {
  OrderedJson q;
  q["bool"]["must"] = std::move(must);
  return q;
}

}  // namespace

OrderedJson BuildSearchBody(std::string_view host, std::string_view module, std::string_view level,
                            std::string_view keyword, const Time& start, const Time& end, int offset, int limit,
                            const Condition* condition) {
  // Every clause in this array has to match. Empty filters add no clause, while the time range
  // below is always present.
  OrderedJson must = OrderedJson::array();
  if (!host.empty()) must.push_back(Term("host", host));
  if (!module.empty()) must.push_back(Term("module", module));
  if (!level.empty()) {
    OrderedJson q;
    q["terms"]["level"] = OrderedJson::array({Upper(level)});
    must.push_back(std::move(q));
  }
  if (condition) {
    AndClauses(condition->Ands, must);
    OrderedJson should = OrderedJson::array();
    for (const auto& group : condition->Ors) {
      // An empty group would become a clause that matches every document, which would make the
      // whole choice between groups meaningless.
      if (group.empty()) continue;
      OrderedJson inner = OrderedJson::array();
      AndClauses(group, inner);
      should.push_back(BoolMust(std::move(inner)));
    }
    if (!should.empty()) {
      OrderedJson q;
      // The groups get a bool query of their own, where at least one "should" clause has to match.
      // Placed next to the outer "must", they would only affect the score.
      q["bool"]["should"] = std::move(should);
      must.push_back(std::move(q));
    }
  }
  if (!keyword.empty()) must.push_back(Match("message", std::string(keyword)));
  {
    OrderedJson range = OrderedJson::object();
    // Both ends of the range are inclusive.
    range["gte"] = start.InUtc().Rfc3339();
    range["lte"] = end.InUtc().Rfc3339();
    range["time_zone"] = "UTC";
    OrderedJson q;
    q["range"]["timestamp"] = std::move(range);
    must.push_back(std::move(q));
  }

  OrderedJson body = OrderedJson::object();
  body["query"] = BoolMust(std::move(must));
  body["sort"] = OrderedJson::array({OrderedJson{{"timestamp", OrderedJson{{"order", "desc"}}}}});
  // Zero or negative values are left out, so the server's own defaults apply.
  if (offset > 0) body["from"] = offset;
  if (limit > 0) body["size"] = limit;
  return body;
}

Result<std::shared_ptr<Factory>> CreateFactory(std::string index, const Settings& s, Logger& logger) {
  if (s.addr.empty()) return Fail("elastic address is empty");
  auto client = Client::Connect(SplitAddr(s.addr), s);
  if (!client) return Wrap("connect elastic error", client.error());
  std::shared_ptr<Factory> f(new Factory());
  f->client_ = std::move(*client);
  f->bulk_ = s.bulk;
  f->index_ = std::move(index);
  // The handler holds a weak pointer so that the logger does not keep the factory alive; if the
  // factory is already gone, it does nothing.
  logger.RegisterExitHandler([w = std::weak_ptr<Factory>(f)] {
    if (auto f = w.lock()) f->Stop();
  });
  return f;
}

Result<std::shared_ptr<Hook>> Factory::CreateHook() {
  std::string host;
  Level level;
  {
    // The settings are copied so that the lock is free while the hook is created, which sends
    // requests to the server and may take long.
    std::lock_guard lk(mu_);
    host = host_;
    level = level_;
  }
  auto hook = NewBulkProcessorElasticHook(client_, host, level, index_, bulk_);
  if (!hook) return std::unexpected(hook.error());
  {
    std::lock_guard lk(mu_);
    // Only a weak reference is kept: the caller owns the hook, and dropping it closes its indexer
    // without waiting for the factory.
    hooks_.push_back(*hook);
  }
  return std::shared_ptr<Hook>(*hook);
}

void Factory::SetHost(std::string host) {
  // Hooks that already exist keep the host they were created with; the same holds for the level.
  std::lock_guard lk(mu_);
  host_ = std::move(host);
}

void Factory::SetLevel(Level level) {
  std::lock_guard lk(mu_);
  level_ = level;
}

void Factory::Stop() {
  std::vector<std::weak_ptr<ElasticHook>> hooks;
  {
    std::lock_guard lk(mu_);
    // Works on a copy because Cancel may block until a hook's close_timeout. The hooks are closed
    // one after another, so two of them at 2000 ms each can take about 4 seconds.
    hooks = hooks_;
  }
  for (auto& w : hooks) {
    if (auto h = w.lock()) h->Cancel();
  }
  // The client is stopped last, since the hooks above still send their remaining entries through
  // it.
  client_->Stop();
}

Result<QueryPage> Factory::Query(std::string_view index, std::string_view host, std::string_view module,
                                 std::string_view level, std::string_view keyword, const Time& start,
                                 const Time& end, int offset, int limit, const Condition* condition) {
  auto body = BuildSearchBody(host, module, level, keyword, start, end, offset, limit, condition);
  std::string path(1, '/');  // appended: g++ 12 warns falsely (-Wrestrict) on "/" + text
  path += PercentEncode(index);
  path += "/_search";
  auto r = client_->Do("POST", path, Dump(body), "application/json");
  if (!r) return Wrap("elastic search", r.error());
  if (r->status < 200 || r->status >= 300) {
    // The server's answer is cut to 512 bytes to keep the error text short.
    std::string excerpt = r->body.size() > 512 ? r->body.substr(0, 512) + "..." : r->body;
    return Failf("elastic search: status {}: {}", r->status, excerpt);
  }
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("elastic search: answer is not a JSON object");

  QueryPage page;
  auto hits = j.find("hits");
  // An answer without "hits" gives an empty page, not an error.
  if (hits == j.end() || !hits->is_object()) return page;
  if (auto total = hits->find("total"); total != hits->end()) {
    // The total comes either as a plain number or as an object such as {"value": 42, "relation":
    // "eq"}; both are read. It counts matches beyond this page too, so it can exceed the number of
    // messages returned.
    if (total->is_number_integer()) {
      page.Total = total->get<int64_t>();
    } else if (total->is_object() && total->contains("value") && (*total)["value"].is_number_integer()) {
      page.Total = (*total)["value"].get<int64_t>();
    }
  }
  if (auto list = hits->find("hits"); list != hits->end() && list->is_array()) {
    for (const auto& hit : *list) {
      if (!hit.is_object() || !hit.contains("_source")) continue;
      auto m = MessageFromJson(hit["_source"]);
      if (m) page.Messages.push_back(std::move(*m));  // a document that cannot be decoded is skipped
    }
  }
  return page;
}

void RegisterElasticSink(Settings s) {
  RegisterSinkFactory("es", [s = std::move(s)]() -> Result<std::shared_ptr<LoggerFactory>> {
    auto f = CreateFactory(std::string(kIndex), s);
    // Fatal ends the process, so the line below is reached only when f holds a factory.
    if (!f) Log().Fatal("{}", f.error().What());
    return std::shared_ptr<LoggerFactory>(*f);
  });
}

}  // namespace corvane::log::elastic
