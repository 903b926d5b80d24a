#include "driver/point_map.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "eventbus/eventbus.h"
#include "processor/processor.h"
#include "tsdb/tsdb.h"

namespace corvane::driver {

namespace {

// Queued, never waited on: a history store that is down or hangs must not hold up the collector.
Result<> DefaultHistorySaver(const std::vector<iot::PointData>& list) {
  tsdb::SpoolTSData(list);
  return {};
}

struct HistorySlot {
  std::mutex mu;
  std::shared_ptr<const HistorySaver> saver;
};

HistorySlot& History() {
  static HistorySlot* s = new HistorySlot;  // used by collectors until the process ends
  return *s;
}

std::shared_ptr<const HistorySaver> CurrentSaver() {
  std::lock_guard lk(History().mu);
  return History().saver;
}

// The lists of one pass, handed on at its end. The northbound list is only made while the topic
// has subscribers, the history list only while history is written: nothing reads them otherwise.
// Each value is made once as the processor's record; the other lists copy it.
struct Batch {
  std::vector<eventbus::PointDataPtr> realtime;
  std::vector<iot::PointData> northbound;
  std::vector<iot::PointData> history;
  bool north = eventbus::SystemBus().HasTopic(eventbus::kTopicCloudRealtimeData);
  bool keep_history = HistoryEnabled();

  // At most this many records come (0: not known): the lists get room for them with the first,
  // so a pass does not grow them step by step, and a pass without records allocates nothing.
  size_t expected = 0;

  void Add(const MeasurePoint& p, std::shared_ptr<const iot::PointData> d, bool save) {
    if (realtime.empty() && expected > 0) {
      realtime.reserve(expected);
      if (north) northbound.reserve(expected);
    }
    if (north && !p.DevicePoint.Edge) northbound.push_back(*d);
    if (save && keep_history) history.push_back(*d);
    realtime.push_back(std::move(d));
  }
};

void SaveHistory(const std::vector<iot::PointData>& list) {
  if (list.empty() || !HistoryEnabled()) return;
  Result<> r;
  if (auto saver = CurrentSaver(); saver && *saver) {
    r = (*saver)(list);
  } else {
    r = DefaultHistorySaver(list);
  }
  if (!r) log::Log().Error("save tsdb error: {}", r.error().What());
}

void HandOn(Batch& b) {
  if (!b.realtime.empty()) processor::ProcessRealtimeRecords(std::move(b.realtime));
  if (!b.northbound.empty()) eventbus::Publish(eventbus::CloudRealtimeDataEvent(std::move(b.northbound)));
  SaveHistory(b.history);
}

// The poll hand-off's own save decision: save interval 0 always, negative never, positive when
// never saved or at least that many whole seconds have passed. An empty text is saved here.
bool PollSave(MeasurePoint& p, const Time& now) {
  const int64_t interval = p.DevicePoint.SaveInterval;
  if (interval < 0) return false;
  if (interval > 0 && !p.LastSave.IsZero()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(p.LastSave)).count();
    if (secs < interval) return false;
  }
  p.LastSave = now;
  return true;
}

void Fill(iot::PointData& d, std::string_view device_id, std::string_view point_id, const MeasurePoint& p,
          const Time& t) {
  d.DeviceID = device_id;
  d.PointID = point_id;
  d.Value = p.Value;
  d.Quality = p.Quality;
  d.Timestamp = t;
}

iot::PointData RecordOf(std::string_view device_id, std::string_view point_id, const MeasurePoint& p,
                        const Time& t) {
  iot::PointData d;
  Fill(d, device_id, point_id, p, t);
  return d;
}

// The same, made in place as a shared record.
std::shared_ptr<const iot::PointData> SharedRecordOf(std::string_view device_id, std::string_view point_id,
                                                     const MeasurePoint& p, const Time& t) {
  auto d = std::make_shared<iot::PointData>();
  Fill(*d, device_id, point_id, p, t);
  return d;
}

// Set while a hand-off evaluates virtual points, so that their immediate publication uses the
// hand-off's time and its history list.
struct PassContext {
  const Time* now;
  std::vector<iot::PointData>* history;
};
thread_local PassContext* tl_pass = nullptr;

struct PassScope {
  PassContext ctx;
  PassContext* prev;
  PassScope(const Time& now, std::vector<iot::PointData>& history) : ctx{&now, &history}, prev(tl_pass) {
    tl_pass = &ctx;
  }
  ~PassScope() { tl_pass = prev; }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

bool IsDue(const MeasurePoint& p, const Time& now) {
  const int64_t interval = p.DevicePoint.UpdateInterval;
  if (interval <= 0 || !p.LastUpdate) return true;
  return p.LastUpdate->Add(std::chrono::milliseconds(interval)) < now;
}

}  // namespace

HistorySaver SetHistorySaver(HistorySaver saver) {
  auto next = saver ? std::make_shared<const HistorySaver>(std::move(saver)) : nullptr;
  std::shared_ptr<const HistorySaver> prev;
  {
    std::lock_guard lk(History().mu);
    prev = std::exchange(History().saver, std::move(next));
  }
  return prev ? *prev : HistorySaver{};
}

bool HistoryEnabled() {
  auto c = config::Get();
  return c && c->TSDB.Enabled && !c->TSDB.ReadOnly;
}

void PointMap::Insert(std::shared_ptr<MeasurePoint> point) {
  if (!point) return;
  if (point->DevicePoint.Virtual && !point->DevicePoint.Addr.empty()) has_virtual_ = true;
  SharedText id = point->DevicePoint.PointID;  // shares the row's text
  auto it = points_.end();
  if (!points_.empty() && !(points_.back().first < id))
    it = std::lower_bound(points_.begin(), points_.end(), id.view(),
                          [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it != points_.end() && it->first == id) it->second = std::move(point);
  else points_.emplace(it, std::move(id), std::move(point));
}

std::shared_ptr<MeasurePoint> PointMap::Find(std::string_view point_id) const {
  auto it = std::lower_bound(points_.begin(), points_.end(), point_id,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != points_.end() && it->first == point_id ? it->second : nullptr;
}

void PointMap::HandleData(Device& device, const Time& now, const log::Log& logger) {
  Batch b;
  b.expected = points_.size();
  std::vector<MeasurePoint*> due;
  bool all_good = true;

  for (const auto& [id, p] : points_) {
    std::lock_guard lk(*p);
    if (has_virtual_ && !p->Value.IsNull()) device.ExpressionParams.insert_or_assign(id, p->Value);
    if (p->DevicePoint.Virtual && !p->DevicePoint.Addr.empty()) {
      if (IsDue(*p, now)) due.push_back(p.get());
      continue;
    }
    if (p->Quality != 0) all_good = false;
    if (p->Value.IsNull() || !p->Changed) continue;
    auto d = SharedRecordOf(device.ID, id, *p, p->SourceTime.value_or(now));
    p->SourceTime.reset();
    p->LastUpdate = now;
    p->Changed = false;
    b.Add(*p, std::move(d), PollSave(*p, now));
  }

  if (all_good && !due.empty()) {
    PassScope scope(now, b.history);
    for (MeasurePoint* p : due) {
      std::optional<Time> previous;
      {
        std::lock_guard lk(*p);
        previous = p->LastUpdate;
        p->LastUpdate = now;
      }
      auto r = p->HandleVirtualPoint(device.ExpressionParams, now, previous);
      if (!r) {
        logger.Error("handler virtual point error: {}", r.error().What());
        continue;
      }
      if (!*r) continue;
      std::lock_guard lk(*p);
      if (p->Value.IsNull()) continue;
      auto d = SharedRecordOf(device.ID, p->DevicePoint.PointID, *p, now);
      p->LastUpdate = now;
      p->Changed = false;
      b.Add(*p, std::move(d), p->ShouldSave(now));
    }
  }

  HandOn(b);
}

void PointMap::HandleDeadtime(std::string_view device_id, const Time& now) {
  try {
    Batch b;
    for (const auto& [id, p] : points_) {
      std::lock_guard lk(*p);
      if (p->Value.IsNull()) continue;
      if (!p->Changed && !p->CheckDeadtime(now)) continue;
      auto d = SharedRecordOf(device_id, id, *p, now);
      p->LastUpdate = now;
      p->Changed = false;
      b.Add(*p, std::move(d), p->ShouldSave(now));
    }
    HandOn(b);
  } catch (const std::exception& e) {
    log::Log().Error("handle deadtime error: {}", e.what());
  } catch (...) {
    log::Log().Error("handle deadtime error: {}", "unknown fault");
  }
}

void PointMap::DeviceOffline(std::string_view device_id, const Time& t) const {
  Batch b;
  for (const auto& [id, p] : points_) {
    if (p->DevicePoint.Virtual) continue;
    MeasurePoint::State s = p->Snapshot();
    if (s.Value.IsNull() || s.Quality == kOfflineQuality) continue;
    auto d = std::make_shared<iot::PointData>();
    d->DeviceID = device_id;
    d->PointID = id;
    d->Value = std::move(s.Value);
    d->Quality = kOfflineQuality;
    d->Timestamp = t;
    b.Add(*p, std::move(d), false);
  }
  HandOn(b);
}

void AllDeviceOffline(const DevicePointMap& devices, const Time& t) {
  for (const auto& [id, points] : devices) points.DeviceOffline(id, t);
}

void AllDeviceOffline(const DeviceMap& devices, const Time& t) {
  for (const auto& [id, device] : devices) {
    if (device) device->PointMap.DeviceOffline(id, t);
  }
}

iot::PointData CreatePointData(const MeasurePoint& point, const Time& t) {
  std::lock_guard lk(point);
  return RecordOf(point.DevicePoint.DeviceID, point.DevicePoint.PointID, point, t);
}

void UpdateSerialData(const MeasurePoint& point, std::vector<iot::SerialDataItem> items) {
  if (items.empty()) return;
  auto c = config::Get();
  iot::SerialData s;
  s.DeviceID = point.DevicePoint.DeviceID;
  s.PointID = point.DevicePoint.PointID;
  s.Items = std::move(items);
  if (c) {
    s.ProjectID = c->ProjectID;
    s.GatewayID = c->GatewayID;
  }
  eventbus::Publish(eventbus::SerialDataEvent(std::vector<iot::SerialData>{std::move(s)}));
}

void PublishVirtualPoint(MeasurePoint& point) {
  const Time now = tl_pass ? *tl_pass->now : Time::Now();
  iot::PointData d;
  bool save;
  {
    std::lock_guard lk(point);
    point.Changed = false;
    point.LastUpdate = now;
    save = point.ShouldSave(now);
    d = RecordOf(point.DevicePoint.DeviceID, point.DevicePoint.PointID, point, now);
    d.NotSave = !save;
  }
  processor::ProcessRealtimeData(std::vector<iot::PointData>{d});
  if (!point.DevicePoint.Edge) eventbus::Publish(eventbus::CloudRealtimeDataEvent(std::vector<iot::PointData>{d}));
  // With a positive interval the hand-off would find the interval just taken and never save
  // this value; it is saved here instead.
  if (save && point.DevicePoint.SaveInterval > 0) {
    if (tl_pass) {
      tl_pass->history->push_back(std::move(d));
    } else {
      SaveHistory(std::vector<iot::PointData>{std::move(d)});
    }
  }
}

}  // namespace corvane::driver
