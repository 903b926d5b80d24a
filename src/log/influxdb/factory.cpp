/*
 * Connects the logger to the sink: it creates hooks, closes them at exit and answers log queries
 * from the same database. CreateHook must run first, because it stores the client that Query uses.
 * Query sends a list and a count statement in one request and fills a QueryPage from the two
 * results. mu_ covers just the copying of client_ and hooks_, so it is not held during network
 * calls or while a hook closes.
 */
#include <cstdio>

#include "log/influxdb/influxdb.h"

namespace corvane::log::influxdb {

namespace {

// Strings are taken without the quotes that dump would add; other values become their JSON text,
// so 12 gives "12" and null gives "".
std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Returns null when nothing matched, since InfluxDB then leaves "series" out. The pointer refers
// into the answer, which must outlive it.
const Json* FirstSeries(const Json& result) {
  auto s = result.find("series");
  if (s == result.end() || !s->is_array() || s->empty() || !(*s)[0].is_object()) return nullptr;
  return &(*s)[0];
}

}  // namespace

Result<std::shared_ptr<Hook>> Factory::CreateHook() {
  auto client = Client::Create(conf_);
  if (!client) return std::unexpected(client.error());
  {
    // The client is stored before the hook is set up, so Query can use it even when NewInfluxDB
    // fails below.
    std::lock_guard lk(mu_);
    client_ = *client;
  }
  auto hook = NewInfluxDB(conf_, {*client});
  if (!hook) return std::unexpected(hook.error());
  {
    std::lock_guard lk(mu_);
    hooks_.push_back(*hook);
  }
  return std::shared_ptr<Hook>(*hook);
}

void Factory::Stop() {
  // Close can block until the sender has finished, so it runs on a copy of the list without the
  // lock. The weak pointers skip hooks already destroyed, whose destructor has closed them.
  std::vector<std::weak_ptr<InfluxDBHook>> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
  }
  for (auto& w : hooks) {
    if (auto h = w.lock()) h->Close();
  }
}

Result<QueryPage> Factory::Query(std::string_view measurement, std::string_view host, std::string_view module,
                                 std::string_view level, std::string_view, const Time& start, const Time& end,
                                 int offset, int limit, const Condition*) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lk(mu_);
    client = client_;
  }
  if (!client) return QueryPage{};
  auto [list, count] = BuildQueryStatements(measurement, host, module, level, start, end, offset, limit);
  // Results come back in statement order: index 0 is the list and index 1 the count.
  std::string q = list + ";" + count;
  std::fputs((q + "\n").c_str(), stdout);
  std::fflush(stdout);
  auto answer = client->Query(q, conf_.Database);
  if (!answer) return std::unexpected(answer.error());

  QueryPage page;
  auto rs = answer->find("results");
  if (rs == answer->end() || !rs->is_array() || rs->size() < 2) return page;

  if (const Json* s = FirstSeries((*rs)[0])) {
    std::vector<std::string> columns;
    if (auto c = s->find("columns"); c != s->end() && c->is_array()) {
      for (const auto& name : *c) columns.push_back(Text(name));
    }
    if (auto values = s->find("values"); values != s->end() && values->is_array()) {
      for (const auto& row : *values) {
        if (!row.is_array()) continue;
        log::Message m;
        // Cells are matched to columns by position, and the double bound guards against rows of
        // another length. Nulls are skipped so that a tag or field missing from a point does not
        // show up in Tags.
        for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
          const auto& col = columns[i];
          const auto& v = row[i];
          if (v.is_null()) continue;
          if (col == "time") m.Timestamp = Text(v);
          else if (col == "message") m.Msg = Text(v);
          else if (col == "module") m.Module = Text(v);
          else if (col == "host") m.Host = Text(v);
          else if (col == "level") m.Level = Text(v);
          else if (col == "error") m.Error = Text(v);
          else m.Tags[col] = FromJson(v);
        }
        page.Messages.push_back(std::move(m));
      }
    }
  }
  if (const Json* s = FirstSeries((*rs)[1])) {
    auto c = s->find("columns");
    auto values = s->find("values");
    if (c != s->end() && c->is_array() && values != s->end() && values->is_array() && !values->empty() &&
        (*values)[0].is_array()) {
      const auto& row = (*values)[0];
      for (size_t i = 0; i < c->size() && i < row.size(); ++i) {
        // The count is found by name because the row also carries a time: columns ["time","count"]
        // with row ["1970-01-01T00:00:00Z",42] give a Total of 42.
        if (Text((*c)[i]) != "count") continue;
        if (row[i].is_number_integer()) page.Total = row[i].get<int64_t>();
        else if (row[i].is_number()) page.Total = static_cast<int64_t>(row[i].get<double>());
        else if (row[i].is_string()) page.Total = std::strtoll(row[i].get<std::string>().c_str(), nullptr, 10);
      }
    }
  }
  return page;
}

std::shared_ptr<Factory> CreateFactory(Config conf, Logger& logger) {
  auto f = std::make_shared<Factory>(std::move(conf));
  // A weak pointer keeps the exit handler from prolonging the factory's life.
  logger.RegisterExitHandler([w = std::weak_ptr<Factory>(f)] {
    if (auto f = w.lock()) f->Stop();
  });
  return f;
}

void RegisterInfluxSink(Settings s) {
  // Nothing is connected here; the lambda builds the factory when the sink is chosen.
  RegisterSinkFactory("influxdb", [s = std::move(s)]() -> Result<std::shared_ptr<LoggerFactory>> {
    return std::shared_ptr<LoggerFactory>(CreateFactory(ConfigFor(s)));
  });
}

}  // namespace corvane::log::influxdb
