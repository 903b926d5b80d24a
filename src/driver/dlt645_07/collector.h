// The DL/T 645 collector, one design for both editions, on the PLC template: every meter of a
// channel on one link (serial line, TCP serial server or DTU modem), each point one data item read
// with one request on its own update interval, decoded by the edition's item table (value bytes,
// factor, time or number, signed or not). A meter goes offline when its time-outs in a row reach
// readTimeoutTimes. Meter points are read-only; writes reach virtual points only.
//
// The 2007 collector ("DLT645-2007") is made here; the 1997 one (driver/dlt645_97) is the same
// collector with its own library, identifier width and table.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dlt645_07/options.h"
#include "driver/plc/plc.h"
#include "protocol/dlt645_07/dlt645_07.h"

namespace corvane::driver::dlt645_07 {

// One row of an item table.
struct DataItem {
  int ByteSize = 0;   // value bytes that make the value
  double Factor = 0;  // meter number to point unit; 0: none
  bool IsTime = false;
  bool Signed = false;  // the top bit of the value is the sign
};
using ItemTable = std::map<uint32_t, DataItem>;

// The 2007 table (41 items).
const ItemTable& Items();

// The point's data item as the collector reads it; ByteSize 0: not read.
struct Record {
  uint32_t Addr = 0;
  int ByteSize = 0;
  bool IsTime = false;
  bool Signed = false;
  int64_t Meter = -1;  // the meter address as a number (the station key)
};

// The reads of one edition over one link.
class MeterLink {
 public:
  virtual ~MeterLink() = default;
  virtual Result<> Connect() = 0;
  virtual Result<> Close() = 0;
  virtual void Abandon(std::chrono::steady_clock::duration d) = 0;
  virtual void StopIdle() = 0;
  // The value bytes of item id of the meter with this 12-digit address.
  virtual Result<protocol::dlt645_07::Bytes> Read(const std::string& meter, uint32_t id) = 0;
};

// A library handler as a MeterLink; Id is the identifier width the edition sends.
template <typename Handler, typename Id>
class HandlerLink final : public MeterLink {
 public:
  explicit HandlerLink(std::unique_ptr<Handler> h) : h_(std::move(h)) {}
  Result<> Connect() override { return h_->Connect(); }
  Result<> Close() override { return h_->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) override {
    h_->Abandon(std::chrono::duration_cast<protocol::dlt645_07::Duration>(d));
  }
  void StopIdle() override { h_->Link().StopIdle(); }
  Result<protocol::dlt645_07::Bytes> Read(const std::string& meter, uint32_t id) override {
    h_->GetOption().Address = meter;
    auto r = h_->ReadData(static_cast<Id>(id));
    if (!r) return Fail(r.error());
    return std::move(r->value);
  }

 private:
  std::unique_ptr<Handler> h_;
};

// What differs between the editions.
struct Edition {
  const ItemTable* items;
  std::unique_ptr<MeterLink> (*tcp)(std::string_view host, int port, std::shared_ptr<protocol::dlt645_07::Option>);
  std::unique_ptr<MeterLink> (*serial)(net::SerialConfig, std::shared_ptr<protocol::dlt645_07::Option>);
  std::unique_ptr<MeterLink> (*dtu)(std::string id, std::shared_ptr<protocol::dlt645_07::Option>);
};
const Edition& Edition2007();

struct Link {
  std::unique_ptr<MeterLink> meter;
  Result<> Connect() { return meter->Connect(); }
  Result<> Close() { return meter->Close(); }
  void Abandon(std::chrono::steady_clock::duration d) { meter->Abandon(d); }
};

// A point's meter address as its station key: exactly 12 hex digits ("invalid meter address: %s").
Result<int64_t> parseMeter(std::string_view dev_addr);
// A point's record: the address a base-16 integer (optional sign, 64 bits), its low 32 bits an item
// of the table ("data item not supported: %s" otherwise). Virtual points and empty addresses get
// an empty record.
Result<Record> parsePoint(const ItemTable& items, const PointRow& point);

class Collector final : public plc::Collector<Collector, Record, std::string, Link> {
 public:
  using Base = plc::Collector<Collector, Record, std::string, Link>;

  static constexpr plc::Texts kTexts{
      .connect_failed = "connect failure: {1}",
      .to_backup = "",
      .to_main = "",
      .offline = "device offline: {:012x}",
      .not_running = "dlt645 collector not running: {}",
      .not_connected = "dlt645 collector not connected: {}",
  };

  // Keeps the row's "dl645" record (defaults go into it at start); without it logs
  // "未设置通道通讯参数！" and its Start fails.
  Collector(std::shared_ptr<models::DataChannel> row, const Edition& edition);

  Result<> Stop() override;
  Result<> SetValue(const iot::SetValueRequest& req) override;
  Result<> BatchSetValue(const iot::BatchSetValueRequest& req) override;

 private:
  friend Base;

  bool HasOptions() const { return option_ != nullptr; }
  Result<> Init();
  Result<Record> Parse(Device& device, MeasurePoint& point);
  std::vector<Frame> Plan(Table& table, plc::SlaverMap& slavers);
  int64_t StationOf(const Record& r) const { return r.Meter; }
  Result<> Read(Link& link, Frame& frame);
  Result<> Write(Link&, MeasurePoint&, const Record*, std::string_view) { return {}; }  // meters are read-only
  Result<> WriteDevice(Link& link, Device& device, const std::map<std::string, std::string>& values) {
    return WriteEach(link, device, values);
  }
  void Release(Link& link);
  Result<> notRunning() const;

  const Edition& edition_;
  DL645Channel* option_ = nullptr;
  bool dtu_ = false;
};

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row);

}  // namespace corvane::driver::dlt645_07
