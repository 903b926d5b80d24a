// The collector against a scripted station: the batch it asks for, values handed on, a property
// error that marks only its own point bad (and the point good again with its next value), and
// writes as the device sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "driver/bacnet/collector.h"
#include "driver/bacnet/descriptor.h"
#include "driver/channel_logger.h"
#include "eventbus/eventbus.h"
#include "protocol/bacnet/testing/hex.h"
#include "protocol/bacnet/testing/station.h"
#include "support/ports.h"

namespace corvane::driver::bacnet {
namespace {

using namespace std::chrono_literals;
using protocol::bacnet::testing::Answer;
using protocol::bacnet::testing::Hex;
using protocol::bacnet::testing::InvokeOf;
using protocol::bacnet::testing::ServiceOf;
using protocol::bacnet::testing::Station;
using protocol::bacnet::testing::ToHex;

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds t) {
  const auto until = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The device side: answers Max_APDU with an error (the collector then takes 1476), each
// ReadPropertyMultiple with the ack the test has set, each WriteProperty with a Simple-ACK or
// the error the test has set, and keeps the requests it saw.
class ScriptedDevice {
 public:
  ScriptedDevice() : task_([this](std::stop_token st) { Serve(st); }) {}
  uint16_t port() const { return station_.port(); }
  void SetAck(std::vector<uint8_t> service_data) {
    std::lock_guard lk(mu_);
    ack_ = std::move(service_data);
  }
  void RefuseWrites(bool refuse) { refuse_writes_ = refuse; }
  std::vector<std::vector<uint8_t>> Requests(uint8_t service) {
    std::lock_guard lk(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : requests_)
      if (ServiceOf(r) == service) out.push_back(r);
    return out;
  }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      sockaddr_in from{};
      auto d = station_.Next(50ms, &from);
      if (!d) continue;
      const uint8_t id = InvokeOf(*d), service = ServiceOf(*d);
      std::vector<uint8_t> apdu;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(*d);
        if (service == 0x0C) {
          apdu = {0x50, id, 0x0C, 0x91, 0x02, 0x91, 0x20};
        } else if (service == 0x0E) {
          apdu = {0x30, id, 0x0E};
          apdu.insert(apdu.end(), ack_.begin(), ack_.end());
        } else if (service == 0x0F) {
          apdu = refuse_writes_ ? std::vector<uint8_t>{0x50, id, 0x0F, 0x91, 0x02, 0x91, 0x28}
                                : std::vector<uint8_t>{0x20, id, 0x0F};
        }
      }
      if (!apdu.empty()) station_.SendTo(from, Answer(apdu));
    }
  }
  Station station_;
  std::mutex mu_;
  std::vector<uint8_t> ack_;
  std::atomic<bool> refuse_writes_{false};
  std::vector<std::vector<uint8_t>> requests_;
  std::jthread task_;
};

// Ack parts: AV<n> Present_Value as a REAL, or as a property error (class 2, code 32).
std::string Real(int instance, const char* real_hex) {
  return fmt::format("0C 00 80 00 {:02X} 1E 29 55 4E 44 {} 4F 1F ", instance, real_hex);
}
std::string PropertyError(int instance) {
  return fmt::format("0C 00 80 00 {:02X} 1E 29 55 5E 91 02 91 20 5F 1F ", instance);
}

class BacnetCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> { return rows_; });
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([](std::string_view) {});
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) published_.push_back(d);
    });
  }
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void AddPoint(std::string id, std::string addr, std::string type, std::string vt, uint16_t device_port) {
    models::DevicePoint p;
    p.DeviceID = "ahu";
    p.PointID = std::move(id);
    p.Name = p.PointID;
    p.Type = std::move(type);
    p.ValueType = std::move(vt);
    p.Addr = std::move(addr);
    p.DevAddr = fmt::format("127.0.0.1:{}:7", device_port);
    p.UpdateInterval = 100;
    p.AccessMode = "rw";
    p.DataChannelID = "bacnet-ch";
    rows_.push_back(p);
  }
  void Run() {
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "bacnet-ch";
    row->Name = "bacnet test";
    row->Protocol = std::string(kProtocol);
    row->Options.emplace();
    BacnetChannel o;
    o.IP = "127.0.0.1";
    o.Port = corvane::testing::FreePort();
    row->Options->Set(o);
    collector_ = std::make_shared<Collector>(row);
    task_ = std::jthread([c = collector_] { (void)c->Start(); });
  }
  // The last value handed on for the point, if any.
  std::optional<iot::PointData> Last(const std::string& id) {
    std::lock_guard lk(mu_);
    for (auto it = published_.rbegin(); it != published_.rend(); ++it)
      if (it->PointID == id) return *it;
    return std::nullopt;
  }
  bool Is(const std::string& id, const Value& v, uint16_t quality) {
    auto d = Last(id);
    return d && d->Value == v && d->Quality == quality;
  }
  iot::SetValueRequest Write(std::string id, std::string value) {
    iot::SetValueRequest r;
    r.DeviceID = "ahu";
    r.PointID = std::move(id);
    r.Value = std::move(value);
    return r;
  }

  std::vector<models::DevicePoint> rows_;
  std::mutex mu_;
  std::vector<iot::PointData> published_;
  eventbus::Subscriber sub_;
  std::shared_ptr<Collector> collector_;
  std::jthread task_;
};

TEST_F(BacnetCollectorTest, PropertyErrorMarksOnlyItsPoint) {
  ScriptedDevice dev;
  dev.SetAck(Hex(Real(1, "41 AC 00 00") + Real(2, "3F C0 00 00")));  // 21.5, 1.5
  AddPoint("t1", "AV1", "float", "float32", dev.port());
  AddPoint("t2", "AV2", "float", "float32", dev.port());
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Is("t1", 21.5, 0) && Is("t2", 1.5, 0); }, 5s));
  // One request for both points, in point order, whole Present_Value each.
  auto rpm = dev.Requests(0x0E);
  ASSERT_FALSE(rpm.empty());
  EXPECT_EQ(ToHex(std::vector<uint8_t>(rpm[0].begin() + 10, rpm[0].end())),
            "0C 00 80 00 01 1E 09 55 1F 0C 00 80 00 02 1E 09 55 1F");

  // AV2 answers an error: it alone turns bad (keeping its value), AV1 goes on.
  dev.SetAck(Hex(Real(1, "41 B4 00 00") + PropertyError(2)));  // 22.5
  ASSERT_TRUE(WaitUntil([&] { return Is("t1", 22.5, 0) && Is("t2", 1.5, kQualityBad); }, 5s))
      << (Last("t2") ? Last("t2")->Quality : -1);
  // Its next value makes it good again, although that value did not change.
  dev.SetAck(Hex(Real(1, "41 B4 00 00") + Real(2, "3F C0 00 00")));
  EXPECT_TRUE(WaitUntil([&] { return Is("t2", 1.5, 0); }, 5s));
}

TEST_F(BacnetCollectorTest, WritesAsTheDeviceSeesThem) {
  ScriptedDevice dev;
  dev.SetAck(Hex(Real(1, "41 AC 00 00") + "0C 01 00 00 03 1E 29 55 4E 91 00 4F 1F "));
  AddPoint("sp", "AV1", "float", "float32", dev.port());
  AddPoint("out", "BO3", "bool", "uint32", dev.port());
  AddPoint("small", "AV1", "int", "uint8", dev.port());
  AddPoint("noaddr", "", "int", "uint32", dev.port());
  Run();
  ASSERT_TRUE(WaitUntil([&] { return Is("sp", 21.5, 0); }, 5s));

  ASSERT_TRUE(collector_->SetValue(Write("sp", "30.5")).has_value());
  ASSERT_TRUE(collector_->SetValue(Write("out", "1")).has_value());
  ASSERT_TRUE(collector_->SetValue(Write("small", "200")).has_value());
  auto wp = dev.Requests(0x0F);
  ASSERT_EQ(wp.size(), 3u);
  auto body = [](const std::vector<uint8_t>& d) { return ToHex(std::vector<uint8_t>(d.begin() + 10, d.end())); };
  // No priority is sent: the device applies its default. A binary output takes Enumerated.
  EXPECT_EQ(body(wp[0]), "0C 00 80 00 01 19 55 3E 44 41 F4 00 00 3F");
  EXPECT_EQ(body(wp[1]), "0C 01 00 00 03 19 55 3E 91 01 3F");
  EXPECT_EQ(body(wp[2]), "0C 00 80 00 01 19 55 3E 21 C8 3F");  // uint8 as Unsigned

  // Refused before anything is sent: out of range, bad text, a point without address, unknown points.
  const std::pair<const char*, const char*> refused[] = {
      {"small", "256"}, {"out", "on"}, {"noaddr", "1"}, {"nosuch", "1"}};
  for (const auto& [id, v] : refused) EXPECT_FALSE(collector_->SetValue(Write(id, v)).has_value()) << id;
  EXPECT_EQ(collector_->SetValue(Write("nosuch", "1")).error().What(), "无法执行控制输出, 测点不存在:nosuch");
  EXPECT_EQ(dev.Requests(0x0F).size(), 3u);

  // The device refuses: the error comes back at once, without a second try.
  dev.RefuseWrites(true);
  auto r = collector_->SetValue(Write("sp", "1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "error class PropertyError code WriteAccessDenied");
  EXPECT_EQ(dev.Requests(0x0F).size(), 4u);

  // A batch stops at its first failure.
  iot::BatchSetValueRequest batch;
  batch.Devices["ahu"]["sp"] = "2";
  EXPECT_FALSE(collector_->BatchSetValue(batch).has_value());

  // Stopped: refused, nothing sent.
  ASSERT_TRUE(collector_->Stop().has_value());
  EXPECT_FALSE(collector_->SetValue(Write("sp", "3")).has_value());
  EXPECT_EQ(dev.Requests(0x0F).size(), 5u);
}

}  // namespace
}  // namespace corvane::driver::bacnet
