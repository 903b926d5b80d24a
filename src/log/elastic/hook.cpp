/*
 * Turns log entries into Elasticsearch documents and hands them to a BulkProcessor. Building a
 * hook starts the processor and then makes sure the index exists, creating it with the field
 * mapping if needed. After that, Fire formats each entry as a two-line bulk request and queues it,
 * while the processor's own threads do the sending. Cancel, also run by the destructor, closes the
 * processor, and entries fired later are dropped.
 */
#include "log/elastic/bulk.h"
#include "log/elastic/elastic.h"
#include "util/url.h"

namespace corvane::log::elastic {

OrderedJson IndexMapping() {
  OrderedJson props = OrderedJson::object();
  // The types fit the searches in BuildSearchBody: "keyword" fields are compared whole, "text"
  // fields are split into words for full-text search, and "date" allows the time range. Tags are
  // not listed, so their types are left to the server.
  for (auto [field, type] : {std::pair{"module", "keyword"}, {"host", "keyword"}, {"level", "keyword"},
                             {"message", "text"}, {"error", "text"}, {"timestamp", "date"}}) {
    props[field] = OrderedJson{{"type", type}};
  }
  OrderedJson body = OrderedJson::object();
  body["mappings"]["properties"] = std::move(props);
  return body;
}

log::Message BuildDocument(const Entry& e, std::string_view host) {
  log::Message m;
  m.Host = std::string(host);
  std::string level(LevelText(e.level));
  if (level == "unknown") {
    level = "UNKNOWN";
  } else {
    // This arithmetic is right for a to z only: 'e' (101) - 97 + 65 gives 'E' (69). A level text
    // with any other character would need a check here.
    for (auto& c : level) c = static_cast<char>(c - 'a' + 'A');
  }
  m.Level = std::move(level);
  for (const auto& [k, v] : e.fields) {
    if (k == "module") {
      // A "module" or "error" field that is not a string is left out of the document; it does not
      // become a tag either.
      if (v.IsString()) m.Module = v.AsString();
    } else if (k == "error") {
      // Errors are attached as their detailed text.
      if (v.IsString()) m.Error = v.AsString();
    } else {
      m.Tags[k] = v;
    }
  }
  m.Timestamp = e.time.InUtc().Rfc3339Nano();
  m.Msg = e.message;
  return m;
}

ElasticHook::~ElasticHook() { Cancel(); }

Result<> ElasticHook::Fire(const Entry& e) {
  OrderedJson action = OrderedJson::object();
  // The name is asked for on each entry, so the function may switch to another index over time.
  // EnsureIndex checks only the name given when the hook is built.
  action["index"]["_index"] = index_();
  std::string req = Dump(action);
  req += '\n';
  req += Dump(ToJson(BuildDocument(e, host_)));
  req += '\n';
  // The result is ignored on purpose: a refused entry shows up only in the dropped count of Stats.
  processor_->Add(std::move(req));
  return {};
}

void ElasticHook::Cancel() {
  // The processor is null if its construction throws, and the destructor still comes through here.
  // Repeated calls are harmless because Close is idempotent.
  if (processor_) processor_->Close();
}

void ElasticHook::Flush() { processor_->Flush(); }

BulkStats ElasticHook::Stats() const { return processor_->Stats(); }

namespace {

std::string Excerpt(const std::string& body) { return body.size() > 512 ? body.substr(0, 512) + "..." : body; }

// Makes sure the index exists, creating it with the log mapping.
Result<> EnsureIndex(Client& client, const std::string& index) {
  std::string path = "/" + PercentEncode(index);
  auto head = client.Do("HEAD", path);
  if (!head) return Wrap("check index " + index, head.error());
  if (head->status >= 200 && head->status < 300) return {};
  // Only 404 means that the index is missing. Any other status, such as 401 or 503, says nothing
  // about that, so no creation is tried.
  if (head->status != 404) return Failf("check index {}: status {}", index, head->status);

  auto put = client.Do("PUT", path, Dump(IndexMapping()), "application/json");
  if (!put) return Wrap("create index " + index, put.error());
  if (put->status < 200 || put->status >= 300) {
    return Failf("create index {}: status {}: {}", index, put->status, Excerpt(put->body));
  }
  auto j = Json::parse(put->body, nullptr, false);
  // Success needs "acknowledged" to be the boolean true; a missing field, another type or a body
  // that is not JSON counts as a refusal.
  bool acked = !j.is_discarded() && j.is_object() && j.contains("acknowledged") && j["acknowledged"].is_boolean() &&
               j["acknowledged"].get<bool>();
  if (!acked) return Fail("cannot create index");
  return {};
}

}  // namespace

Result<std::shared_ptr<ElasticHook>> NewBulkProcessorElasticHookWithFunc(std::shared_ptr<Client> client,
                                                                         std::string host, Level level,
                                                                         std::function<std::string()> index,
                                                                         const BulkOptions& opts) {
  if (!client) return Fail("elastic client is nil");
  if (!index) return Fail("elastic index is empty");
  std::shared_ptr<ElasticHook> hook(new ElasticHook());
  hook->client_ = client;
  hook->host_ = std::move(host);
  hook->index_ = std::move(index);
  // The workers are already running when the index is checked. If that check fails, dropping the
  // hook closes the processor and joins them, which is quick because nothing has been queued.
  hook->processor_ = std::make_unique<BulkProcessor>(client, opts);
  hook->levels_ = LevelsUpTo(level);
  if (auto r = EnsureIndex(*client, hook->index_()); !r) return std::unexpected(r.error());
  return hook;
}

Result<std::shared_ptr<ElasticHook>> NewBulkProcessorElasticHook(std::shared_ptr<Client> client, std::string host,
                                                                 Level level, std::string index,
                                                                 const BulkOptions& opts) {
  // A fixed name is wrapped in a function that returns a copy of it on each call, so both ways of
  // building a hook share one path.
  return NewBulkProcessorElasticHookWithFunc(std::move(client), std::move(host), level,
                                             [index = std::move(index)] { return index; }, opts);
}

}  // namespace corvane::log::elastic
