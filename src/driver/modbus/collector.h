// The Modbus collector of "Modbus TCP" and "Modbus RTU" channels, on the PLC template: one link
// of the Modbus library built from the channel's options (TCP with an optional backup, RTU over
// TCP, a DTU modem, a LoRa gateway or a serial port), the points of all devices packed into
// frames, replies decoded per point, writes of coils and registers. Links, failover, slave state,
// the poll loop, Start and Stop come from the template (driver/plc).
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/modbus/frames.h"
#include "driver/modbus/options.h"
#include "driver/modbus/point.h"
#include "driver/modbus/writes.h"
#include "driver/plc/plc.h"
#include "protocol/modbus/modbus.h"
#include "protocol/modbus/transport.h"

namespace corvane::driver::modbus {

// One link: a handler of the library and the client over it.
struct Link {
  std::shared_ptr<protocol::modbus::ClientHandler> handler;
  std::unique_ptr<protocol::modbus::Client> client;
  Result<> Connect() { return handler->Connect(); }
  Result<> Close() { return handler->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) { handler->Abandon(d); }
};

class Collector final : public plc::Collector<Collector, Record, int, Link> {
 public:
  using Base = plc::Collector<Collector, Record, int, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "failed to connect to modbus slaver({}): {}",
      .to_backup = "change to slave channel",
      .to_main = "change to master channel",
      .offline = "device offline: {}",
      .not_running = "modbus collector not running: {}",
      .not_connected = "modbus slaver not connected: {}",
  };

  // Keeps the row's "modbus" record (defaults go into it at start) and sets the row's address;
  // without the record logs "未设置通道通讯参数！" and its Start fails.
  explicit Collector(std::shared_ptr<models::DataChannel> row);

 private:
  friend Base;
  enum class LinkKind { TCP, TCPRTU, DTU, LoRa, Serial };
  class Writer;

  // The template's operations.
  bool HasOptions() const { return option_ != nullptr; }
  Result<> Init();
  Result<Record> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers);
  int64_t StationOf(const Record& a) const { return a.SlaverAddr; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link& link, MeasurePoint& point, const Record* addr, std::string_view text);
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values);
  void Release(Link& link);

  // Selects the slave (and the LoRa node) of a request.
  void select(Link& link, int64_t slave, std::string_view node);

  ModbusChannel* option_ = nullptr;
  LinkKind kind_ = LinkKind::TCP;
  std::shared_ptr<protocol::modbus::LoraClientHandler> lora_;
  std::shared_ptr<protocol::modbus::DTUClientHandler> dtu_;
};

// The factory of both protocol keys.
std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::modbus
