// The realtime cache: the latest PointData of every point, in process memory or, when the Redis
// client is set up (the configuration has a Redis table), in one Redis hash per device:
// key "corvane:data:" + device ID, field = point ID, value = the PointData JSON, no expiry.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/redis/redis.h"
#include "iot/iot.h"
#include "util/error.h"
#include "util/shared_text.h"

namespace corvane::cache {

using PointDataPtr = std::shared_ptr<const iot::PointData>;

inline constexpr std::string_view kDataKeyPrefix = "corvane:data:";
// "corvane:data:" + device ID.
std::string DataKey(std::string_view device_id);

// One place where the latest values live. Save runs in one task at a time (the processor's write
// task); Get and GetDevice may run concurrently with it.
class Store {
 public:
  virtual ~Store() = default;
  // Saves a batch; failures are logged, never returned.
  virtual void Save(std::vector<iot::PointData> list) = 0;
  virtual Result<PointDataPtr> Get(std::string_view device_id, std::string_view point_id) = 0;
  // The latest values of one device, in no particular order.
  virtual Result<std::vector<PointDataPtr>> GetDevice(std::string_view device_id) = 0;
};

// Process memory, keyed on the pair (device ID, point ID). A point's latest value is kept in one
// small entry of its device's dense array, copied from the record that was saved: the hand-off's
// shared records die once the buses are done with them, so 100,000 points keep 100,000 entries,
// not 100,000 records with their own IDs, counts and allocations. Readers get a record built
// from the entry. Entries are never removed. Devices are spread over shards with a lock each, so
// many saving tasks seldom meet.
class MemoryStore final : public Store {
 public:
  void Save(std::vector<iot::PointData> list) override;
  // Stores the records' values (the records are not kept).
  void Put(std::span<const PointDataPtr> records);
  // Unknown point: "point not found".
  Result<PointDataPtr> Get(std::string_view device_id, std::string_view point_id) override;
  Result<std::vector<PointDataPtr>> GetDevice(std::string_view device_id) override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The latest value of one point.
  struct Entry {
    SharedText point_id;
    corvane::Value value;
    Time timestamp;
    uint16_t quality = 0;
    bool not_save = false;
  };
  // A device's entries, found by the hash of their own point ID (no key copy per point) in one
  // open-addressed array of small slots: a look-up reads a slot and the entry, where a node table
  // reads a bucket, a node and the record, each a cache miss on a point saved a poll ago.
  class Points {
   public:
    // The entry of the ID, or nullptr.
    const Entry* Find(std::string_view id) const;
    // Stores the value of v in the entry of its point ID (copied, or moved from a record that is
    // not shared).
    void Put(const iot::PointData& v);
    void Put(iot::PointData&& v);
    size_t size() const { return entries_.size(); }
    // Room for the first n entries of a device without an entry (later ones grow the arrays).
    void Reserve(size_t n);
    template <typename F>
    void ForEach(F&& f) const {
      for (const Entry& e : entries_) f(e);
    }

   private:
    struct Slot {
      uint32_t hash = 0;   // the low half of the ID's hash
      uint32_t place = 0;  // 1 + the entry's index in entries_; 0: a free slot
    };
    static uint32_t HashOf(std::string_view id) {
      return static_cast<uint32_t>(std::hash<std::string_view>{}(id));
    }
    // The slot holding the ID, or the free slot where it would go.
    size_t Probe(std::string_view id, uint32_t hash) const;
    // The entry of the ID, made when there is none.
    Entry& Place(std::string_view id);
    void Grow();
    std::vector<Slot> slots_;      // a power of two long, at most half full
    std::vector<Entry> entries_;   // in the order first stored
  };
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Points, Hash, std::equal_to<>> devices;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view device_id) { return shards_[Hash{}(device_id) % kShards]; }
  static PointDataPtr RecordOf(std::string_view device_id, const Entry& e);
  template <typename List>
  void PutAll(List& list);
  std::array<Shard, kShards> shards_;
};

// Redis hashes through a client. Save sends one pipeline per batch (one per node on a cluster) and
// logs "execute redis hset error" once when it fails.
//
// Only changed values reach Save, so a Redis that comes back empty (restarted without
// persistence, flushed, failed over) would never see a steady point again. The store keeps what
// it last wrote of every point and writes all of it once when the link comes back: on the first
// save after a failed one, and when a save finds a point it had written missing from Redis.
class RedisStore final : public Store {
 public:
  explicit RedisStore(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}
  void Save(std::vector<iot::PointData> list) override;
  // Errors: "unable to GET PointData: <cause>" (an absent hash or field too: "redis: nil"),
  // "not found" for a reply without a value, "failed to decode json to PointData: <cause>".
  Result<PointDataPtr> Get(std::string_view device_id, std::string_view point_id) override;
  // An absent hash gives an empty list; values that do not decode are skipped.
  Result<std::vector<PointDataPtr>> GetDevice(std::string_view device_id) override;

  const std::shared_ptr<redis::Client>& Client() const { return client_; }

 private:
  struct Written {
    std::string json;
    bool stored = false;  // Redis has confirmed this value
  };
  // Writes every value held, in bounded pipelines; false when the link failed.
  bool Refill();

  std::shared_ptr<redis::Client> client_;
  std::mutex mu_;  // Save runs in one task at a time; the lock only guards against misuse
  std::unordered_map<std::string, std::unordered_map<std::string, Written>> written_;  // device -> point
  bool refill_ = false;  // the link failed since the last complete write
};

// The process-wide memory map (memory mode).
MemoryStore& Memory();

// The process-wide cache. The mode is taken at every call: Redis while redis::Current() is set
// (one RedisStore per client), memory otherwise. A fault while saving is logged ("save device data to cache error: %v") and
// that batch is lost.
void SavePointDatas(std::vector<iot::PointData> list);
// Memory mode: stores the records themselves at once, in the caller's task (nothing to batch for
// a map in memory) → true. Redis mode: does nothing → false, the values go the batched way.
bool SaveInMemory(std::span<const PointDataPtr> records);
Result<PointDataPtr> GetPointData(std::string_view device_id, std::string_view point_id);
Result<std::vector<PointDataPtr>> GetPointDatas(std::string_view device_id);

}  // namespace corvane::cache
