// The single entry of processed values: each value is queued into a batch writer that saves
// batches into the realtime cache, and announced on the system bus as a DeviceDataEvent.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

  // save runs in the writer's write task, one batch at a time; publish runs in the caller's task.
  Processor(SaveFunc save, PublishFunc publish, int64_t batch_size = kBatchSize,
            std::chrono::nanoseconds interval = kBatchInterval);

  // For each value in list order: queue a copy (blocks while the writer is full), then publish a
  // private copy. An empty list does nothing.
  void ProcessRealtimeData(const std::vector<iot::PointData>& list);
  // Hands the pending values to the write task and waits until it has taken them.
  void Flush();
  // Writes everything queued and stops the writer.
  void Close();

 private:
  PublishFunc publish_;
  std::unique_ptr<batch::BatchWriter<iot::PointData>> writer_;
};

// The process-wide processor: saves with cache::SavePointDatas, publishes on the system bus.
// Created on first use and never closed.
Processor& Default();

// Default().ProcessRealtimeData(list).
void ProcessRealtimeData(const std::vector<iot::PointData>& list);

}  // namespace corvane::processor
