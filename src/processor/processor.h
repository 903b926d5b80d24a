// The single entry of processed values: each value is made into one shared record, saved into the
// realtime cache and announced on the system bus as a DeviceDataEvent. Values that are not saved
// at once (the Redis cache, or a processor without a direct save) are queued into a batch writer
// that saves them in batches.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "batch/batch_writer.h"
#include "eventbus/eventbus.h"
#include "iot/iot.h"

namespace corvane::processor {

inline constexpr int64_t kBatchSize = 50;
inline constexpr std::chrono::seconds kBatchInterval{1};

class Processor {
 public:
  using SaveFunc = std::function<void(std::vector<iot::PointData>)>;
  using PublishFunc = std::function<void(eventbus::PointDataPtr)>;
  // Publishes the records of one list, in order.
  using PublishListFunc = std::function<void(std::span<const eventbus::PointDataPtr>)>;
  // Saves the records of one list in the caller's task and returns true, or returns false to
  // leave them to the batch writer.
  using DirectSaveFunc = std::function<bool(std::span<const eventbus::PointDataPtr>)>;

  // save runs in the writer's write task, one batch at a time; publish runs in the caller's task.
  Processor(SaveFunc save, PublishFunc publish, int64_t batch_size = kBatchSize,
            std::chrono::nanoseconds interval = kBatchInterval);
  Processor(SaveFunc save, PublishListFunc publish, DirectSaveFunc direct, int64_t batch_size = kBatchSize,
            std::chrono::nanoseconds interval = kBatchInterval);

  // Makes one private record of each value; saves them directly or queues a copy of each (blocks
  // while the writer is full), then publishes the records in list order. An empty list does
  // nothing.
  void ProcessRealtimeData(const std::vector<iot::PointData>& list);
  // The same, taking the values over.
  void ProcessRealtimeData(std::vector<iot::PointData>&& list);
  // The same with records the caller made and shares with no one (a hand-off builds each value
  // as its record at once instead of a value that is then copied into one).
  void ProcessRealtimeRecords(std::vector<eventbus::PointDataPtr>&& records);
  // Hands the pending values to the write task and waits until it has taken them.
  void Flush();
  // Writes everything queued and stops the writer.
  void Close();

 private:
  void Handle(std::vector<eventbus::PointDataPtr>& records);

  PublishListFunc publish_;
  DirectSaveFunc direct_;
  std::unique_ptr<batch::BatchWriter<iot::PointData>> writer_;
};

// The process-wide processor: in memory mode saves straight into the memory cache, with Redis
// through the batch writer and cache::SavePointDatas; publishes on the system bus. Created on
// first use and never closed.
Processor& Default();

// Default().ProcessRealtimeData(list).
void ProcessRealtimeData(const std::vector<iot::PointData>& list);
void ProcessRealtimeData(std::vector<iot::PointData>&& list);
void ProcessRealtimeRecords(std::vector<eventbus::PointDataPtr>&& records);

}  // namespace corvane::processor
