/*
 * Polls one table of an external SQL database and turns its rows into point values. Start checks
 * the options, opens the connection, indexes the points by device key and column name, and loops
 * until it is stopped. At each interval the loop pings and queries the server, and about once a
 * second it runs the dead-time pass. The connection and the index are used by Start's task alone;
 * Stop signals that task and waits for it to report that it is done.
 */
#include "driver/database/collector.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"

namespace corvane::driver::database {

namespace {
using Clock = std::chrono::steady_clock;
// Stop gives up waiting for Start after this time.
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kPingDeadline = std::chrono::seconds(5);

const log::Log& ExternalLog() {
  static const log::Log l = log::Module("external");
  return l;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Supported(Kind k) { return k != Kind::List && k != Kind::Map; }
}  // namespace

// Returns the first failure found; the record is null when the row carries no database options.
// The device column needs no identifier check, because it is only compared with result columns and
// never enters the statement.
Result<> CheckOptions(const DatabaseChannel* o) {
  if (!o) return Fail("channel communication option is required");
  if (o->DeviceColumnName.empty()) return Fail("device column name not set");
  // The table and timestamp column become part of the statement: plain identifiers only.
  if (!corvane::database::PlainTableName(o->Table)) return Failf("invalid table name: {:?}", o->Table);
  if (!o->TimestampColumnName.empty() && !corvane::database::PlainIdentifier(o->TimestampColumnName)) {
    return Failf("invalid timestamp column name: {:?}", o->TimestampColumnName);
  }
  // Kinds are compared exactly: "MySQL" is not a kind.
  static constexpr std::string_view kKinds[] = {"mssql", "mysql", "oracle", "postgres", "clickhouse"};
  if (std::find(std::begin(kKinds), std::end(kKinds), o->Driver) == std::end(kKinds)) {
    return Failf("unsupported database driver: {}", o->Driver);
  }
  return {};
}

// With timestamp column "ts" the statement ends in "WHERE ts > ? ORDER BY ts ASC", and poll must
// pass exactly one argument. Ascending order lets the newest row of a device be applied last and
// win. Without the column the whole table is read, in no set order.
std::string PollStatement(const corvane::database::Handle& h, const DatabaseChannel& o) {
  std::string sql = "SELECT * FROM " + h.QuoteTable(o.Table);
  if (!o.TimestampColumnName.empty()) {
    sql += fmt::format(" WHERE {} > ? ORDER BY {} ASC", o.TimestampColumnName, o.TimestampColumnName);
  }
  return sql;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (ch->Options && ch->Options->Has<DatabaseChannel>()) {
    option_ = ch->Options->Get<DatabaseChannel>();
    // The default also keeps the loop from polling without a pause, which an interval of 0 would
    // cause.
    if (option_->Interval <= 0) option_->Interval = 60;
  } else {
    Logger().Error("{}", kNoChannelOptions);
  }
}

Collector::~Collector() { (void)Stop(); }

std::string Collector::Address() const {
  return option_ ? corvane::database::ServerAddress(option_->Host, option_->Port) : std::string();
}

// db_ is set only after a ping has succeeded, so the loop can take an empty db_ to mean that
// opening must be tried again.
Result<> Collector::open() {
  auto h = corvane::database::Connect(*option_);
  if (!h) return Fail(h.error());
  (*h)->SetCancel([st = stop_.get_token()] { return st.stop_requested(); });
  if (auto r = (*h)->Ping(kPingDeadline); !r) {
    (*h)->Close();
    return Fail(r.error());
  }
  db_ = *h;
  return {};
}

Result<> Collector::poll() {
  const Time now = Time::Now();
  const auto& o = *option_;
  db::Args args;
  // The window reaches back one interval: with 60 seconds, a poll at 12:00:00 asks for rows
  // stamped after 11:59:00. The condition must match the one in PollStatement, or placeholder and
  // argument would not pair up.
  if (!o.TimestampColumnName.empty()) args.emplace_back(Time::FromUnixMilli(now.UnixMilli() - o.Interval * 1000));
  auto rows = db_->Query(PollStatement(*db_, o), args);
  if (!rows) return Fail(rows.error());
  const std::string device_column = Upper(o.DeviceColumnName);
  const std::string ts_column = Upper(o.TimestampColumnName);
  std::vector<std::string> names;
  for (const auto& c : rows->columns()) names.push_back(Upper(c));
  for (const auto& row : *rows) {
    std::map<std::string, const Value*> record;
    for (size_t i = 0; i < row.size() && i < names.size(); ++i) {
      const Value& v = row.at(i);
      // Only this column is left out; the rest of the row is still used.
      if (!Supported(v.kind())) {
        Logger().Error("unsupported sql type of column {:?}: {}", names[i], KindName(v.kind()));
        continue;
      }
      record[names[i]] = &v;
    }
    auto dev = record.find(device_column);
    if (dev == record.end()) continue;
    // Device keys are compared as text, so the column need not be a text column. A NULL is looked
    // up under "<nil>".
    const std::string key = dev->second->IsNull() ? "<nil>" : dev->second->ToText();
    auto group = pointAddrMap_.find(key);
    if (group == pointAddrMap_.end()) continue;
    // The poll time stands unless the row has a usable timestamp. Integers count as milliseconds
    // since the epoch, so 1700000000000 is 2023-11-14 22:13:20 UTC. Another type is logged and the
    // poll time is kept.
    Time ts = now;
    if (!ts_column.empty()) {
      if (auto t = record.find(ts_column); t != record.end() && !t->second->IsNull()) {
        const Value& tv = *t->second;
        if (tv.kind() == Kind::Time) {
          ts = tv.AsTime();
        } else if (tv.kind() == Kind::Int64) {
          ts = Time::FromUnixMilli(tv.AsInt());
        } else if (tv.kind() == Kind::Uint64) {
          ts = Time::FromUnixMilli(static_cast<int64_t>(tv.AsUint()));
        } else {
          Logger().Error("unsupported timestamp column type: {}", KindName(tv.kind()));
        }
      }
    }
    for (const auto& [name, value] : record) {
      // A NULL column leaves the point's previous value in place.
      if (value->IsNull()) continue;
      auto p = group->second.find(name);
      if (p == group->second.end()) continue;
      MeasurePoint& point = *p->second;
      // Held over both changes, so a reader that takes the lock never sees the new value with the
      // old row's time.
      std::lock_guard lk(point);
      if (auto r = point.UpdateValue(*value); !r) {
        Logger().Error("update value error: {}", r.error().What());
      } else {
        point.LastUpdate = ts;
      }
    }
  }
  return {};
}

Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    started_ = true;
  }
  // done_ is set after the connection is closed, so a Stop that sees it knows the handle is gone.
  // Setting it under the mutex keeps a waiter from missing the notification between its test and
  // its sleep.
  auto finish = [this] {
    if (db_) db_->Close();
    db_.reset();
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return Result<>{};
  };
  auto st = stop_.get_token();
  Logger().Info("channel start");
  if (auto r = CheckOptions(option_); !r) {
    Logger().Error("{}", r.error().What());
    return finish();
  }
  GetDataChannel()->Address = Address();
  // A failed open is retried at the next interval; the points are loaded either way.
  bool opened = false;
  if (auto r = open(); !r) {
    Logger().Error("{}", r.error().What());
  } else {
    opened = true;
  }
  pointAddrMap_.clear();
  // Empty addresses fall back to IDs: a point "temp" of device "d1" with neither address set is
  // indexed as ["d1"]["temp"].
  auto loaded = InitPoints([this](Device&, MeasurePoint& p) -> Result<> {
    if (p.DevicePoint.Addr.empty()) p.DevicePoint.Addr = p.DevicePoint.PointID;
    const std::string device = p.DevicePoint.DevAddr.empty() ? p.DevicePoint.DeviceID : p.DevicePoint.DevAddr;
    pointAddrMap_[device][p.DevicePoint.Addr] = &p;
    return {};
  });
  if (!loaded) Logger().Info("{}", loaded.error().What());
  // Keeps the map alive, since pointAddrMap_ holds plain pointers to its points.
  devices_ = GetDeviceMap();
  ExternalLog().Info("data channel {} device count: {}", Name(), DeviceCount());
  if (opened) Connected();

  const auto interval = std::chrono::seconds(option_->Interval);
  // The first query runs one interval after the start, not at once.
  auto next_poll = Clock::now() + interval;
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  try {
    while (running_ && !st.stop_requested()) {
      auto next = std::min(next_poll, next_tick);
      auto now = Clock::now();
      if (next > now && Wait(st, next - now)) break;
      if (!running_) break;
      now = Clock::now();
      if (now >= next_poll) {
        // Missed polls are not made up one by one. If a poll due at second 100 with interval 60
        // runs at 250, the next is due at 250 rather than 160, and the normal spacing follows.
        next_poll = std::max(next_poll + interval, now);
        if (!db_) {
          // A failed opening is tried again at every interval.
          if (auto r = open(); !r) {
            Logger().Error("{}", r.error().What());
          } else {
            Connected();
          }
        } else if (auto r = db_->Ping(kPingDeadline); !r) {
          // Warns only while the channel still counts as connected, so a long outage does not add
          // a line at every interval.
          if (IsConnected()) Logger().Warn("ping database error: {}", r.error().What());
          Disconnected();
          // Stays set until a query succeeds, so a ping that works before a failing query does not
          // lose the resend.
          was_lost_ = true;
        } else {
          Connected();
          if (auto p = poll(); !p) {
            Logger().Error("query database error: {}", p.error().What());
          } else if (was_lost_) {
            // The channel was published offline while the server was away; unchanged values
            // would wait for their dead time before they show good again.
            was_lost_ = false;
            resendAll();
          }
        }
      }
      if (now >= next_tick) {
        next_tick = std::max(next_tick + std::chrono::seconds(1), now);
        HandleDeadtime();
      }
    }
  } catch (const std::exception& e) {
    // An exception ends the loop, and the channel then closes down through finish as it does after
    // a Stop.
    Logger().Error("panic: {}", e.what());
  }
  return finish();
}

void Collector::resendAll() {
  for (const auto& [device, points] : pointAddrMap_) {
    for (const auto& [key, p] : points) {
      std::lock_guard lk(*p);
      // Points that never received a value stay unmarked, as there is nothing to send again.
      if (!p->Value.IsNull()) p->Changed = true;
    }
  }
}

Result<> Collector::Stop() {
  Logger().Info("channel stop");
  // Only the first call signals and waits, so the destructor can call Stop again. If Start never
  // ran there is nothing to wait for.
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
  }
  // Comes after the wait, because the loop can arm the timer until it ends.
  StopStateTimer();
  Logger().Info("channel stoped");
  return {};
}

Result<> Collector::write(const std::string& device_id, const std::string& point_id, const std::string& value) {
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("point not found:{}", point_id);
  // Nothing is written to the external database: a write that would not reach it is refused.
  if (!p->DevicePoint.Virtual) return Failf("not supported: database points are read only: {}", point_id);
  return p->UpdateValue(Value(value));
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  if (!running_) return Failf("database collector not running: {}", Name());
  return write(req.DeviceID, req.PointID, req.Value);
}

Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("database collector not running: {}", Name());
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      // Stops at the first refused write; points written before it keep their new values.
      if (auto r = write(device_id, point_id, value); !r) return r;
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::database
