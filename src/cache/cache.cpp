/*
 * Keeps the latest saved value of device points and answers reads of one point or a whole device,
 * from process memory or from Redis. The free functions at the end choose the store on each call,
 * by whether a Redis client is current. In memory, a device ID selects a locked shard and a device
 * in it, whose hash slots point into a dense entry array; readers get freshly built records. With
 * Redis, each save also updates a local copy of what was written, which is replayed after a failed
 * pipeline or when a reply shows that data vanished. Redis reads bypass that copy.
 */
#include "cache/cache.h"

#include <exception>
#include <mutex>
#include <utility>

#include "log/log.h"

namespace corvane::cache {

namespace {

// Allocated once and never freed, so code that logs while static objects are being destroyed at
// exit still finds it alive.
const log::Log& Logger() {
  static const log::Log* l = new log::Log(log::Module("cache"));
  return *l;
}

}  // namespace

std::string DataKey(std::string_view device_id) {
  std::string key;
  key.reserve(kDataKeyPrefix.size() + device_id.size());
  key += kDataKeyPrefix;
  key += device_id;
  return key;
}

// ---- memory ----

size_t MemoryStore::Points::Probe(std::string_view id, uint32_t hash) const {
  // The slot count is a power of two, so the mask replaces a modulo: with 16 slots, hash 31 starts
  // at slot 15 and the next step wraps to 0. The loop ends only at a match or a free slot, which
  // the half-full limit guarantees. It must not run without slots.
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.place == 0 || (s.hash == hash && entries_[s.place - 1].point_id == id)) return i;
  }
}

const MemoryStore::Entry* MemoryStore::Points::Find(std::string_view id) const {
  // Without entries there may be no slots either, and Probe needs at least one.
  if (entries_.empty()) return nullptr;
  const Slot& s = slots_[Probe(id, HashOf(id))];
  return s.place ? &entries_[s.place - 1] : nullptr;
}

MemoryStore::Entry& MemoryStore::Points::Place(std::string_view id) {
  // The check precedes the look-up, so it allows for one more entry even if the ID exists: 16
  // slots take the eighth entry (2 * 8 = 16), and the next call grows them to 32. It has to come
  // before Probe, because growing replaces the slot array that s refers to.
  if (2 * (entries_.size() + 1) > slots_.size()) Grow();
  const uint32_t hash = HashOf(id);
  Slot& s = slots_[Probe(id, hash)];
  if (s.place) return entries_[s.place - 1];
  Entry& e = entries_.emplace_back();
  e.point_id = id;
  // The size after the append is the new index plus one, which keeps 0 free to mark an empty slot.
  s = {hash, static_cast<uint32_t>(entries_.size())};
  return e;
}

// The entry is overwritten whatever the two timestamps say: the last call wins.
void MemoryStore::Points::Put(const iot::PointData& v) {
  Entry& e = Place(v.PointID);
  e.value = v.Value;
  e.timestamp = v.Timestamp;
  e.quality = v.Quality;
  e.not_save = v.NotSave;
}

void MemoryStore::Points::Put(iot::PointData&& v) {
  Entry& e = Place(v.PointID);
  e.value = std::move(v.Value);
  e.timestamp = v.Timestamp;
  e.quality = v.Quality;
  e.not_save = v.NotSave;
}

void MemoryStore::Points::Reserve(size_t n) {
  if (!slots_.empty() || n == 0) return;
  // Follows the limit in Place with one entry to spare, so saving the same points again does not
  // grow the table: 7 points fit in 16 slots, while 8 need 18 and get 32.
  size_t slots = 16;
  while (slots < 2 * (n + 1)) slots *= 2;
  slots_.assign(slots, Slot{});
  entries_.reserve(n);
}

void MemoryStore::Points::Grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 16 : 2 * slots_.size()));
  entries_.reserve(slots_.size() / 2);  // the most the new slots take
  const size_t mask = slots_.size() - 1;
  // The old IDs are distinct, so the stored hash is enough to find each a free slot, with no ID
  // hashed or compared again. Entries keep their indexes, so place values carry over unchanged.
  for (const Slot& o : old) {
    if (!o.place) continue;
    size_t i = o.hash & mask;
    while (slots_[i].place) i = (i + 1) & mask;
    slots_[i] = o;
  }
}

// An entry does not hold its device ID, so the caller supplies it. The record owns copies of
// everything and may outlive the shard lock.
PointDataPtr MemoryStore::RecordOf(std::string_view device_id, const Entry& e) {
  return std::make_shared<const iot::PointData>(
      iot::PointData{.DeviceID = std::string(device_id), .PointID = e.point_id.str(), .Value = e.value,
                     .Quality = e.quality, .Timestamp = e.timestamp, .NotSave = e.not_save});
}

namespace {
// The constness of the result decides how PutAll stores a record: std::move on a const reference
// selects the copying Put, on a mutable one the moving Put.
const iot::PointData& At(std::span<const PointDataPtr> list, size_t i) { return *list[i]; }
iot::PointData& At(std::vector<iot::PointData>& list, size_t i) { return list[i]; }
}  // namespace

// Runs of one device (a hand-off's list) are stored under one lock. Records of a list of our own
// give up their values; shared ones are copied.
template <typename List>
void MemoryStore::PutAll(List& list) {
  size_t i = 0;
  while (i < list.size()) {
    // This reference stays valid for the whole run because Put takes nothing but the Value out of
    // a record.
    const std::string& device = At(list, i).DeviceID;
    Shard& shard = ShardOf(device);
    // Released after each run, so a reader may see one device of a batch updated and the next not
    // yet. A list ordered A, A, B, A takes three locks.
    std::unique_lock lk(shard.mu);
    auto dev = shard.devices.find(device);
    if (dev == shard.devices.end()) {
      // A device's first run is usually all its points: room for exactly those.
      size_t run = i + 1;
      while (run < list.size() && At(list, run).DeviceID == device) ++run;
      dev = shard.devices.emplace(device, Points{}).first;
      dev->second.Reserve(run - i);
    }
    for (; i < list.size() && At(list, i).DeviceID == device; ++i) dev->second.Put(std::move(At(list, i)));
  }
}

void MemoryStore::Save(std::vector<iot::PointData> list) { PutAll(list); }

void MemoryStore::Put(std::span<const PointDataPtr> records) { PutAll(records); }

Result<PointDataPtr> MemoryStore::Get(std::string_view device_id, std::string_view point_id) {
  Shard& shard = ShardOf(device_id);
  std::shared_lock lk(shard.mu);
  if (auto dev = shard.devices.find(device_id); dev != shard.devices.end())
    if (const Entry* e = dev->second.Find(point_id)) return RecordOf(device_id, *e);
  return Fail("point not found");
}

// An unknown device gives an empty list, not an error as Get does for an unknown point.
Result<std::vector<PointDataPtr>> MemoryStore::GetDevice(std::string_view device_id) {
  std::vector<PointDataPtr> out;
  Shard& shard = ShardOf(device_id);
  std::shared_lock lk(shard.mu);
  if (auto dev = shard.devices.find(device_id); dev != shard.devices.end()) {
    out.reserve(dev->second.size());
    dev->second.ForEach([&](const Entry& e) { out.push_back(RecordOf(device_id, e)); });
  }
  return out;
}

// ---- Redis ----

void RedisStore::Save(std::vector<iot::PointData> list) {
  std::lock_guard lk(mu_);
  std::vector<redis::Command> cmds;
  std::vector<Written*> entries;  // per command
  std::vector<bool> known;        // per command: Redis had confirmed this point before
  cmds.reserve(list.size());
  for (const auto& v : list) {
    std::string json;
    try {
      json = v.Encode();
    } catch (const std::exception& e) {
      Logger().Debug("skip point {}.{}: {}", v.DeviceID, v.PointID, e.what());
      continue;
    }
    // Later insertions into an unordered_map do not move its values, so the pointer kept in
    // entries stays valid.
    Written& w = written_[v.DeviceID][v.PointID];
    // Has to be read before stored is cleared below. When a point occurs twice in a batch, only
    // its first command can count as known.
    known.push_back(w.stored);
    // Recorded before sending, so a failed pipeline leaves the value in place for Refill.
    w.json = json;
    w.stored = false;
    entries.push_back(&w);
    cmds.push_back({"HSET", DataKey(v.DeviceID), v.PointID, std::move(json)});
  }
  // Tested before the empty-batch return, so a save without commands also retries. The commands
  // just built are dropped, since written_ already holds their values.
  if (refill_) {
    // The link failed before: everything held, this batch included, goes again.
    if (Refill()) Logger().Info("redis cache written again after the link came back");
    return;
  }
  if (cmds.empty()) return;
  auto r = client_->Pipeline(cmds);
  if (!r) {
    refill_ = true;
    Logger().WithError(r.error()).Error("execute redis hset error");
    return;
  }
  bool lost = false;
  for (size_t i = 0; i < r->size() && i < entries.size(); ++i) {
    const auto& reply = (*r)[i];
    // A rejected value stays unconfirmed, so creating its field later is not mistaken for lost
    // data.
    if (reply.IsError()) continue;
    entries[i]->stored = true;
    // HSET counts the fields it created: a point Redis had confirmed is gone, so Redis lost data.
    if (reply.type == redis::Reply::Type::Integer && reply.integer == 1 && known[i]) lost = true;
  }
  if (auto failed = redis::FirstError(*r); !failed) Logger().WithError(failed.error()).Error("execute redis hset error");
  if (lost) {
    if (Refill()) Logger().Info("redis cache written again: values were missing");
  }
}

// Save calls this with mu_ held. Replies of 1 are not examined here, since recreating missing
// fields is the purpose.
bool RedisStore::Refill() {
  // Bounded pipelines, so a large gateway never builds one huge request or reply.
  constexpr size_t kChunk = 1000;
  std::vector<redis::Command> cmds;
  std::vector<Written*> entries;
  cmds.reserve(kChunk);
  auto flush = [&]() -> bool {
    if (cmds.empty()) return true;
    auto r = client_->Pipeline(cmds);
    if (!r) {
      refill_ = true;
      Logger().WithError(r.error()).Error("execute redis hset error");
      return false;
    }
    for (size_t i = 0; i < r->size() && i < entries.size(); ++i) {
      if (!(*r)[i].IsError()) entries[i]->stored = true;
    }
    if (auto failed = redis::FirstError(*r); !failed) Logger().WithError(failed.error()).Error("execute redis hset error");
    cmds.clear();
    entries.clear();
    return true;
  };
  for (auto& [device, points] : written_) {
    std::string key = DataKey(device);
    for (auto& [point, w] : points) {
      cmds.push_back({"HSET", key, point, w.json});
      entries.push_back(&w);
      // 2500 values go out as 1000, 1000 and, through the flush after the loops, 500. A link
      // failure stops at once, and the next attempt starts again from the first value.
      if (cmds.size() == kChunk && !flush()) return false;
    }
  }
  if (!flush()) return false;
  refill_ = false;
  return true;
}

Result<PointDataPtr> RedisStore::Get(std::string_view device_id, std::string_view point_id) {
  auto r = client_->Do({"HGET", DataKey(device_id), std::string(point_id)});
  if (!r) return Wrap("unable to GET PointData", r.error());
  // Tested before the type check, so an absent field reports the nil error and not "not found".
  if (r->IsNil()) return Wrap("unable to GET PointData", redis::NilError());
  if (r->type != redis::Reply::Type::String) return Fail("not found");
  auto d = iot::PointData::Decode(r->str);
  if (!d) return Wrap("failed to decode json to PointData", d.error());
  return std::make_shared<const iot::PointData>(std::move(*d));
}

Result<std::vector<PointDataPtr>> RedisStore::GetDevice(std::string_view device_id) {
  auto r = client_->Do({"HGETALL", DataKey(device_id)});
  if (!r) return Wrap("unable to GET PointData", r.error());
  std::vector<PointDataPtr> out;
  out.reserve(r->elements.size() / 2);
  // HGETALL answers field, value, field, value, so the values sit at the odd indexes.
  for (size_t i = 1; i < r->elements.size(); i += 2) {
    auto d = iot::PointData::Decode(r->elements[i].str);
    if (d) out.push_back(std::make_shared<const iot::PointData>(std::move(*d)));
  }
  return out;
}

// ---- process-wide ----

MemoryStore& Memory() {
  static MemoryStore* m = new MemoryStore;  // lives until exit, also for tasks still running then
  return *m;
}

namespace {

// The Redis store of the current client; a new client gets a new store.
std::shared_ptr<RedisStore> RedisFor(std::shared_ptr<redis::Client> client) {
  static std::mutex* mu = new std::mutex;
  static std::shared_ptr<RedisStore>* store = new std::shared_ptr<RedisStore>;
  std::lock_guard lk(*mu);
  // A new store starts with nothing recorded, so values written through the previous client are
  // not replayed to the new one. Callers hold their own reference, so a store replaced during a
  // save lives until that save ends.
  if (!*store || (*store)->Client() != client) *store = std::make_shared<RedisStore>(std::move(client));
  return *store;
}

}  // namespace

void SavePointDatas(std::vector<iot::PointData> list) {
  try {
    if (auto client = redis::Current()) {
      RedisFor(std::move(client))->Save(std::move(list));
    } else {
      Memory().Save(std::move(list));
    }
  } catch (const std::exception& e) {
    Logger().Error("save device data to cache error: {}", e.what());
  } catch (...) {
    Logger().Error("save device data to cache error: {}", "unknown fault");
  }
}

bool SaveInMemory(std::span<const PointDataPtr> records) {
  if (redis::Active()) return false;
  try {
    Memory().Put(records);
  } catch (const std::exception& e) {
    Logger().Error("save device data to cache error: {}", e.what());
  } catch (...) {
    Logger().Error("save device data to cache error: {}", "unknown fault");
  }
  // True also after a logged fault: it tells the caller that the records were dealt with here, not
  // that they were stored.
  return true;
}

Result<PointDataPtr> GetPointData(std::string_view device_id, std::string_view point_id) {
  if (auto client = redis::Current()) return RedisFor(std::move(client))->Get(device_id, point_id);
  return Memory().Get(device_id, point_id);
}

Result<std::vector<PointDataPtr>> GetPointDatas(std::string_view device_id) {
  if (auto client = redis::Current()) return RedisFor(std::move(client))->GetDevice(device_id);
  return Memory().GetDevice(device_id);
}

}  // namespace corvane::cache
