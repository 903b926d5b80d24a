#include "driver/modbus/frames.h"

#include <algorithm>
#include <tuple>

namespace corvane::driver::modbus {

bool Slaver::StateChanged(bool state, SteadyTime now) {
  if (state == State && LastStateChangeTime != SteadyTime{}) return false;
  LastStateChangeTime = now;
  State = state;
  return true;
}

bool ModbusFrame::isOK(SteadyTime now) {
  if (Interval < 0) {
    Interval = 0;
    return true;
  }
  if (Interval == 0) return false;
  return Time == SteadyTime{} || Time + std::chrono::milliseconds(Interval) <= now;
}

std::vector<ModbusFrame> genFrames(std::span<MeasurePoint* const> points, const SlaverDefaults& defaults,
                                   SlaverMap& slavers, const log::Log& logger) {
  using Key = std::tuple<int64_t, int, int64_t>;  // slave, FC, interval
  std::map<Key, std::vector<MeasurePoint*>> groups;
  for (MeasurePoint* p : points) {
    if (!p || p->DevicePoint.Virtual || p->AccessMode == "w" || !p->Modbus) continue;
    const auto& mp = *p->Modbus;
    if (mp.FC < 1 || mp.FC > 4 || mp.SlaverAddr <= 0) continue;
    auto& slot = slavers[mp.SlaverAddr];
    if (!slot) {
      slot = std::make_shared<Slaver>();
      slot->devAddr = p->DevicePoint.DevAddr;
      slot->slaverAddr = mp.SlaverAddr;
      slot->idleTimeout = defaults.idleTimeout < 1 ? 20 : defaults.idleTimeout;
      slot->readTimeoutTimes = defaults.readTimeoutTimes < 1 ? 20 : defaults.readTimeoutTimes;
    }
    if (p->DevicePoint.UpdateInterval == 0) p->DevicePoint.UpdateInterval = kDefaultInterval;
    if (p->DevicePoint.UpdateInterval < 0) continue;
    groups[{mp.SlaverAddr, static_cast<int>(mp.FC), p->DevicePoint.UpdateInterval}].push_back(p);
  }

  std::vector<ModbusFrame> frames;
  for (auto& [key, list] : groups) {
    const int fc = std::get<1>(key);
    const int limit = fc <= 2 ? kBitFrameLimit : kRegisterFrameLimit;
    std::stable_sort(list.begin(), list.end(),
                     [](const MeasurePoint* a, const MeasurePoint* b) { return a->Modbus->Addr < b->Modbus->Addr; });
    ModbusFrame* current = nullptr;
    for (MeasurePoint* p : list) {
      const auto& mp = *p->Modbus;
      uint16_t d = static_cast<uint16_t>(mp.RegLen);
      if (d == 0) d = 1;
      const uint16_t span = static_cast<uint16_t>(mp.Addr + d - (current ? current->Start : 0));
      if (!current || mp.Addr < current->Start || span > limit) {
        ModbusFrame f;
        f.NodeID = mp.NodeID;
        f.SlaverAddr = mp.SlaverAddr;
        f.FC = fc;
        f.Interval = std::get<2>(key);
        f.Start = mp.Addr;
        f.End = static_cast<uint16_t>(mp.Addr + d - 1);
        f.logger = logger;
        frames.push_back(std::move(f));
        current = &frames.back();
      } else {
        const uint16_t end = static_cast<uint16_t>(mp.Addr + d - 1);
        if (end > current->End) current->End = end;
      }
      current->points.push_back(p);
    }
  }
  return frames;
}

}  // namespace corvane::driver::modbus
