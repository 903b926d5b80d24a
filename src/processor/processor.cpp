#include "processor/processor.h"

#include "cache/cache.h"

namespace corvane::processor {

Processor::Processor(SaveFunc save, PublishFunc publish, int64_t batch_size, std::chrono::nanoseconds interval)
    : publish_(std::move(publish)),
      writer_(batch::NewBatchWriter<iot::PointData>(batch_size, interval, std::move(save))) {}

void Processor::ProcessRealtimeData(const std::vector<iot::PointData>& list) {
  for (const auto& v : list) {
    auto own = std::make_shared<const iot::PointData>(v);
    writer_->AppendData(v);
    if (publish_) publish_(std::move(own));
  }
}

void Processor::Flush() { writer_->Flush(); }
void Processor::Close() { writer_->Close(); }

Processor& Default() {
  // Never destroyed: collectors may still hand over values while the process exits.
  static Processor* p = new Processor(
      [](std::vector<iot::PointData> batch) { cache::SavePointDatas(std::move(batch)); },
      [](eventbus::PointDataPtr d) { eventbus::Publish(eventbus::DeviceDataEvent(std::move(d))); });
  return *p;
}

void ProcessRealtimeData(const std::vector<iot::PointData>& list) {
  if (list.empty()) return;
  Default().ProcessRealtimeData(list);
}

}  // namespace corvane::processor
