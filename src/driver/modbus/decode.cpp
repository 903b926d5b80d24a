#include "driver/modbus/decode.h"

#include <mutex>

namespace corvane::driver::modbus {

namespace mb = protocol::modbus;

mb::ModbusPoint toProtocol(const driver::ModbusPoint& mp) {
  mb::ModbusPoint out;
  out.NodeID = mp.NodeID;
  out.SlaverAddr = mp.SlaverAddr;
  out.FC = static_cast<int>(mp.FC);
  out.Addr = mp.Addr;
  out.BitOffset = static_cast<int>(mp.BitOffset);
  out.RegLen = static_cast<int>(mp.RegLen);
  out.ArraySize = static_cast<int>(mp.ArraySize);
  out.StrOrder = mp.StrOrder;
  out.ByteOrder = mp.ByteOrder;
  return out;
}

driver::ModbusPoint fromProtocol(const mb::ModbusPoint& mp) {
  driver::ModbusPoint out;
  out.NodeID = mp.NodeID;
  out.SlaverAddr = mp.SlaverAddr;
  out.FC = mp.FC;
  out.Addr = mp.Addr;
  out.BitOffset = mp.BitOffset;
  out.RegLen = mp.RegLen;
  out.ArraySize = mp.ArraySize;
  out.StrOrder = mp.StrOrder;
  out.ByteOrder = mp.ByteOrder;
  return out;
}

mb::PointInfo pointInfo(const MeasurePoint& p) {
  return mb::PointInfo{p.DevicePoint.DeviceID, p.DevicePoint.PointID, p.Type, p.DevicePoint.ValueType,
                       p.DevicePoint.Virtual, p.IsArray};
}

namespace {

// The decoders' update operations over one running point.
class Updater final : public mb::PointUpdater {
 public:
  Updater(MeasurePoint& p, const log::Log& logger) : p_(p), log_(logger) {}
  // A point that was offline is good again with its first value after a good read, and is
  // handed on even when the value did not change.
  void UpdateValue(const Value& v) override {
    if (auto r = p_.UpdateValue(v); !r) {
      log_.Debug("update point value error: {}", r.error().What());
      return;
    }
    std::lock_guard lk(p_);
    if (p_.Quality != 0 && !p_.Value.IsNull()) {
      p_.Quality = 0;
      p_.Changed = true;
    }
  }
  void UpdateArrayItem(size_t index, const Value& v) override { p_.UpdateArrayItem(index, v); }
  void InitArrayIfNil(size_t n) override { p_.InitArrayIfNil(n); }
  Value CurrentValue() const override { return p_.Snapshot().Value; }
  void SetChanged(const Value& v) override {
    std::lock_guard lk(p_);
    p_.Value = v;
    p_.Changed = true;
  }
  void Log(mb::LogLevel level, std::string_view text) override {
    switch (level) {
      case mb::LogLevel::Error: log_.Error("{}", text); break;
      case mb::LogLevel::Warn: log_.Warn("{}", text); break;
      case mb::LogLevel::Info: log_.Info("{}", text); break;
    }
  }

 private:
  MeasurePoint& p_;
  const log::Log& log_;
};

}  // namespace

void decodeFrame(ModbusFrame& frame, std::span<const uint8_t> data, WorkerPool& pool) {
  const mb::FrameRange range{frame.FC, frame.Start, frame.End};
  const bool bits = frame.FC == 1 || frame.FC == 2;
  pool.RunAll(frame.points.size(), [&](size_t i) {
    MeasurePoint& p = *frame.points[i];
    if (!p.Modbus) return;
    if (bits && p.DevicePoint.Virtual) return;
    const mb::ModbusPoint mp = toProtocol(*p.Modbus);
    const mb::PointInfo info = pointInfo(p);
    Updater out(p, frame.logger);
    if (bits) {
      mb::decodeStatePoint(range, info, mp, data, out);
    } else {
      mb::decodePointValueFromNumber(range, info, mp, data, out);
    }
  });
}

}  // namespace corvane::driver::modbus
