// Collector factories by protocol key, the protocols' default tables and the on-demand read record.
#include <gtest/gtest.h>

#include "driver/base/fixture.h"
#include "driver/collector.h"
#include "driver/defaults.h"
#include "driver/registry.h"

namespace corvane::driver::testing {
namespace {

TEST(RegistryTest, FactoriesByProtocolKey) {
  RegisterCollector("Test", [](std::shared_ptr<models::DataChannel> row) -> std::shared_ptr<Collector> {
    return std::make_shared<TestCollector>(std::move(row));
  });
  auto row = std::make_shared<models::DataChannel>();
  row->ID = "chf";
  row->Name = "made";
  row->Protocol = "Test";
  auto c = NewCollector(row);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetDataChannel(), row) << "the collector keeps that very row";
  EXPECT_EQ(c->Protocol(), "Test");
  EXPECT_EQ(c->DeviceCount(), 0);
  EXPECT_TRUE(c->GetDeviceMap()->empty());
  auto base = std::dynamic_pointer_cast<BaseCollector>(c);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Name(), "made");
  EXPECT_EQ(base->Address(), "");
  auto data = base->CallData(CallDataRequest{});
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->IsNull());

  row->Protocol = "test";  // keys compare exactly
  EXPECT_EQ(NewCollector(row), nullptr);
  EXPECT_EQ(NewCollector(nullptr), nullptr);
  EXPECT_EQ(RegisteredProtocols(), std::vector<std::string>{"Test"});
  RegisterCollector("Test", nullptr);
  EXPECT_TRUE(RegisteredProtocols().empty());
}

TEST(DefaultsTest, FilledOnlyWhereUnset) {
  models::FinsChannel fins;
  FillDefaults(fins);
  EXPECT_EQ(fins.ConnectTimeout, 3);
  EXPECT_EQ(fins.DeviceIdleTimeout, 20);
  EXPECT_EQ(fins.ReadTimeout, 1000);
  EXPECT_EQ(fins.ReadTimeoutTimes, 3);
  fins = {};
  fins.ConnectTimeout = -1;
  fins.DeviceIdleTimeout = -1;
  fins.ReadTimeout = -1;
  fins.ReadTimeoutTimes = -1;
  FillDefaults(fins);
  EXPECT_EQ(fins.ConnectTimeout, -1);     // only when 0
  EXPECT_EQ(fins.DeviceIdleTimeout, -1);  // only when 0
  EXPECT_EQ(fins.ReadTimeout, 1000);      // 0 or less
  EXPECT_EQ(fins.ReadTimeoutTimes, 3);    // 0 or less

  models::IEC104Channel iec;
  FillDefaults(iec);
  EXPECT_EQ(iec.ConnectTimeout, 3u);
  EXPECT_EQ(iec.T1, 15u);
  EXPECT_EQ(iec.T2, 10u);
  EXPECT_EQ(iec.T3, 20u);
  EXPECT_EQ(iec.K, 12);
  EXPECT_EQ(iec.W, 8);
  iec.T1 = 30;
  iec.K = 1;
  FillDefaults(iec);
  EXPECT_EQ(iec.T1, 30u);
  EXPECT_EQ(iec.K, 1);

  models::AdsChannel ads;
  ads.ReadTimeoutTimes = -4;
  FillDefaults(ads);
  EXPECT_EQ(ads.ReadTimeoutTimes, 3);
  EXPECT_EQ(ads.ConnectTimeout, 0);
}

TEST(DefaultsTest, PrepareByProtocolKey) {
  // Idle time-out 20 when 0 and time-out count 3 when 0 or less, through the row's own record.
  struct Case {
    std::string_view key;
    std::function<void(models::ChannelOptions&)> put;
    std::function<std::pair<int64_t, int64_t>(const models::ChannelOptions&)> get;
  };
  auto pair = [](const auto& r) { return std::pair<int64_t, int64_t>{r.DeviceIdleTimeout, r.ReadTimeoutTimes}; };
  const std::vector<Case> cases = {
      {kProtocolS7, [](auto& o) { o.S7.emplace().ReadTimeoutTimes = -2; }, [&](const auto& o) { return pair(*o.S7); }},
      {kProtocolMC, [](auto& o) { o.MC.emplace(); }, [&](const auto& o) { return pair(*o.MC); }},
      {kProtocolKeyence, [](auto& o) { o.Keyence.emplace(); }, [&](const auto& o) { return pair(*o.Keyence); }},
      {kProtocolFatek, [](auto& o) { o.Fatek.emplace(); }, [&](const auto& o) { return pair(*o.Fatek); }},
      {kProtocolHostLink, [](auto& o) { o.HostLink.emplace(); }, [&](const auto& o) { return pair(*o.HostLink); }},
      {kProtocolMewtocol, [](auto& o) { o.Mewtocol.emplace(); }, [&](const auto& o) { return pair(*o.Mewtocol); }},
      {kProtocolFinsUDP, [](auto& o) { o.Fins.emplace(); }, [&](const auto& o) { return pair(*o.Fins); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.key));
    models::DataChannel row;
    row.ID = "chd";
    row.Protocol = std::string(k.key);
    row.Options.emplace();
    k.put(*row.Options);
    auto cl = NewChannelLogger(row.ID, row.Protocol, "d");
    EXPECT_TRUE(PrepareChannelOptions(row, cl->entry));
    EXPECT_EQ(k.get(*row.Options), (std::pair<int64_t, int64_t>{20, 3}));
  }
}

TEST(DefaultsTest, MissingRecordsAndAddresses) {
  LineRecorder lines;
  auto cl = NewChannelLogger("chm", "x", "y");
  struct Missing {
    std::string_view key;
    bool has_options;
  };
  for (const auto& k : {Missing{kProtocolModbusTCP, false}, Missing{kProtocolIEC104, true},
                        Missing{kProtocolDLT645_1997, true}, Missing{kProtocolBACnet, true}, Missing{kProtocolLogix, true}}) {
    models::DataChannel row;
    row.Protocol = std::string(k.key);
    if (k.has_options) row.Options.emplace().Modbus.emplace();  // another protocol's record
    if (k.key == kProtocolModbusTCP) row.Options.reset();
    EXPECT_FALSE(PrepareChannelOptions(row, cl->entry)) << k.key;
  }
  size_t errors = 0;
  for (const auto& l : lines.Lines()) errors += l.Level == "error" && l.Msg == kNoChannelOptions;
  EXPECT_EQ(errors, 5u);

  // Modbus: "ip:port" for the network link modes, else the serial port.
  for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "10.0.0.5:502"}, {"net", "10.0.0.5:502"}, {"lora", "10.0.0.5:502"},
           {"serial", "/dev/ttyUSB0"}, {"dtu", "/dev/ttyUSB0"}, {"", "/dev/ttyUSB0"}}) {
    models::DataChannel row;
    row.Protocol = std::string(kProtocolModbusRTU);
    auto& m = row.Options.emplace().Modbus.emplace();
    m.LinkMode = mode;
    m.IP = "10.0.0.5";
    m.Port = 502;
    m.SerialPort = "/dev/ttyUSB0";
    EXPECT_TRUE(PrepareChannelOptions(row, cl->entry));
    EXPECT_EQ(row.Address, want) << mode;
  }

  // HJ 212 without a port: the record counts, the port is reported.
  models::DataChannel hj;
  hj.Protocol = std::string(kProtocolHJ212);
  hj.Options.emplace().HJ212.emplace();
  EXPECT_TRUE(PrepareChannelOptions(hj, cl->entry));
  EXPECT_TRUE(lines.Has("error", kNoServicePort));

  // Keys without a table entry are left alone.
  models::DataChannel other;
  other.Protocol = "Simulator";
  EXPECT_TRUE(PrepareChannelOptions(other, cl->entry));
  EXPECT_EQ(FindProtocol("FINS/TCP")->record, "fins");
  EXPECT_EQ(FindProtocol("fins/tcp"), nullptr);
}

TEST(CallDataRequestTest, JsonForm) {
  CallDataRequest r{"line-1", {{"d1", {"a", "b"}}}, "frame"};
  auto j = ToJson(r);
  EXPECT_EQ(Dump(j), R"({"channelName":"line-1","devicePoints":{"d1":["a","b"]},"frameName":"frame"})");
  auto back = CallDataRequestFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DevicePoints.at("d1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(CallDataRequestFromJson(OrderedJson::parse(R"({"devicePoints":{"d1":[1]}})")));
  EXPECT_FALSE(CallDataRequestFromJson(OrderedJson::parse(R"({"channelName":3})")));
}

}  // namespace
}  // namespace corvane::driver::testing
