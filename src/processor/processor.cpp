/*
 * Turns lists of point values into shared immutable records and passes each non-empty list to
 * Handle, which saves it first and publishes it second. The direct save function gets the whole
 * list if there is one; otherwise, or when it declines, each value is copied into the batch
 * writer. The free functions at the end forward to one process-wide processor wired to the cache
 * and the system bus.
 */
#include "processor/processor.h"

#include "cache/cache.h"

namespace corvane::processor {

// An empty publish has to become an empty PublishListFunc: a lambda wrapped around it would count
// as set, and Handle would call through it and get std::bad_function_call.
Processor::Processor(SaveFunc save, PublishFunc publish, int64_t batch_size, std::chrono::nanoseconds interval)
    : Processor(
          std::move(save),
          publish ? PublishListFunc([publish = std::move(publish)](std::span<const eventbus::PointDataPtr> list) {
            for (const auto& d : list) publish(d);
          })
                  : PublishListFunc(),
          DirectSaveFunc(), batch_size, interval) {}

Processor::Processor(SaveFunc save, PublishListFunc publish, DirectSaveFunc direct, int64_t batch_size,
                     std::chrono::nanoseconds interval)
    : publish_(std::move(publish)),
      direct_(std::move(direct)),
      writer_(batch::NewBatchWriter<iot::PointData>(batch_size, interval, std::move(save))) {}

void Processor::Handle(std::vector<eventbus::PointDataPtr>& records) {
  if (!direct_ || !direct_(records)) {
    for (const auto& r : records) writer_->AppendData(*r);
  }
  // Runs after the save step, so direct_ has finished with a record before subscribers hear of it,
  // while a queued value may still be waiting for its batch.
  if (publish_) publish_(records);
}

void Processor::ProcessRealtimeData(const std::vector<iot::PointData>& list) {
  if (list.empty()) return;
  std::vector<eventbus::PointDataPtr> records;
  records.reserve(list.size());
  for (const auto& v : list) records.push_back(std::make_shared<const iot::PointData>(v));
  Handle(records);
}

void Processor::ProcessRealtimeData(std::vector<iot::PointData>&& list) {
  if (list.empty()) return;
  std::vector<eventbus::PointDataPtr> records;
  records.reserve(list.size());
  for (auto& v : list) records.push_back(std::make_shared<const iot::PointData>(std::move(v)));
  list.clear();
  Handle(records);
}

void Processor::ProcessRealtimeRecords(std::vector<eventbus::PointDataPtr>&& records) {
  if (records.empty()) return;
  // The records move to a local first, so the caller's vector is already empty while Handle runs,
  // even if that throws.
  std::vector<eventbus::PointDataPtr> list = std::move(records);
  records.clear();
  Handle(list);
}

void Processor::Flush() { writer_->Flush(); }
void Processor::Close() { writer_->Close(); }

Processor& Default() {
  // Never destroyed: collectors may still hand over values while the process exits.
  static Processor* p = new Processor(
      [](std::vector<iot::PointData> batch) { cache::SavePointDatas(std::move(batch)); },
      [](std::span<const eventbus::PointDataPtr> list) { eventbus::PublishDeviceData(eventbus::SystemBus(), list); },
      [](std::span<const eventbus::PointDataPtr> list) { return cache::SaveInMemory(list); });
  return *p;
}

// The empty test comes before Default(), so an empty list does not create the process-wide
// processor.
void ProcessRealtimeData(const std::vector<iot::PointData>& list) {
  if (list.empty()) return;
  Default().ProcessRealtimeData(list);
}

void ProcessRealtimeData(std::vector<iot::PointData>&& list) {
  if (list.empty()) return;
  Default().ProcessRealtimeData(std::move(list));
}

void ProcessRealtimeRecords(std::vector<eventbus::PointDataPtr>&& records) {
  if (records.empty()) return;
  Default().ProcessRealtimeRecords(std::move(records));
}

}  // namespace corvane::processor
