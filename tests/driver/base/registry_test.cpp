// Collector factories by protocol key, the defaults step of the collectors over every driver's
// descriptor, and the on-demand read record.
#include <gtest/gtest.h>

#include "app/drivers.h"
#include "driver/base/fixture.h"
#include "driver/collector.h"
#include "driver/fatek/options.h"
#include "driver/fins/options.h"
#include "driver/hj212/descriptor.h"
#include "driver/hj212/options.h"
#include "driver/hostlink/options.h"
#include "driver/keyence/options.h"
#include "driver/melsec/options.h"
#include "driver/mewtocol/options.h"
#include "driver/modbus/options.h"
#include "driver/protocol.h"
#include "driver/s7/options.h"

namespace corvane::driver::testing {
namespace {

// Walks one key through its life: registered, looked up, compared by case, removed; then does the
// same on a key that already has a descriptor.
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
  // A request that names nothing succeeds with a null value instead of failing.
  auto data = base->CallData(CallDataRequest{});
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->IsNull());

  // This is the row the first collector holds, changed in place; only the case of the key differs
  // from the registered one.
  row->Protocol = "test";  // keys compare exactly
  EXPECT_EQ(NewCollector(row), nullptr);
  EXPECT_EQ(NewCollector(nullptr), nullptr);
  auto keys = RegisteredProtocols();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Test"), keys.end());
  // Registering a null factory removes the key from the list.
  RegisterCollector("Test", nullptr);
  keys = RegisteredProtocols();
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "Test"), keys.end());
  EXPECT_EQ(FindProtocol("Test"), nullptr);

  // A factory set on a key of a descriptor replaces that key's factory only.
  app::RegisterDrivers();
  // The drivers must be registered first, so that the key already has a descriptor and a factory
  // to replace.
  RegisterCollector("Siemens TCP", [](std::shared_ptr<models::DataChannel> r) -> std::shared_ptr<Collector> {
    return std::make_shared<TestCollector>(std::move(r));
  });
  row->Protocol = "Siemens TCP";
  EXPECT_NE(NewCollector(row), nullptr);
  EXPECT_EQ(FindProtocol("Siemens TCP")->record, "s7");
  RegisterCollector("Siemens TCP", nullptr);
  // Removing the replacement does not bring the driver's own factory back, while the descriptor
  // with its record name stays.
  EXPECT_EQ(NewCollector(row), nullptr);
  EXPECT_EQ(FindProtocol("Siemens TCP")->record, "s7");
}

// A row of a protocol key holding its record R, and a read of the two defaulted fields.
struct DefaultsCase {
  std::string_view key;
  // The record type differs from case to case; the two functions hide it, so that one table can
  // hold them all.
  std::function<void(models::ChannelOptions&)> put;
  std::function<std::pair<int64_t, int64_t>(const models::ChannelOptions&)> get;
};
template <class R>
DefaultsCase CaseOf(std::string_view key, int64_t times = 0) {
  // Puts a fresh record of type R into the options and sets only the time-out count; the idle
  // time-out keeps the record's own default.
  return {key, [times](models::ChannelOptions& o) { o.Emplace<R>().ReadTimeoutTimes = times; },
          [](const models::ChannelOptions& o) {
            // Get returns a pointer that is used unchecked, so get may run only after put has
            // placed an R in the same options.
            const R* r = o.Get<R>();
            return std::pair<int64_t, int64_t>{r->DeviceIdleTimeout, r->ReadTimeoutTimes};
          }};
}

// Siemens TCP starts with a count of -2 and the others with 0, so both the negative and the zero
// branch must end at 3.
TEST(DefaultsTest, PrepareByProtocolKey) {
  app::RegisterDrivers();
  // Idle time-out 20 when 0 and time-out count 3 when 0 or less, through the row's own record.
  const std::vector<DefaultsCase> cases = {
      CaseOf<s7::S7Channel>("Siemens TCP", -2),          CaseOf<melsec::MelsecChannel>("MC"),
      CaseOf<keyence::KeyenceChannel>("KEYENCE"),        CaseOf<fatek::FatekChannel>("FATEK"),
      CaseOf<hostlink::HostLinkChannel>("HostLink"),     CaseOf<mewtocol::MewtocolChannel>("MEWTOCOL"),
      CaseOf<fins::FinsChannel>("FINS/UDP"),
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.key));
    models::DataChannel row;
    row.ID = "chd";
    row.Protocol = std::string(k.key);
    // The options must exist before put, which takes a reference to them.
    row.Options.emplace();
    k.put(*row.Options);
    auto cl = NewChannelLogger(row.ID, row.Protocol, "d");
    EXPECT_TRUE(PrepareChannelOptions(row, cl->entry));
    // Read back through the same record type: had the step replaced the record or filled another
    // one, the pair would not be 20 and 3.
    EXPECT_EQ(k.get(*row.Options), (std::pair<int64_t, int64_t>{20, 3}));
  }
}

TEST(DefaultsTest, MissingRecordsAndAddresses) {
  app::RegisterDrivers();
  // Set up before the first call, since the test counts the error lines logged from here on.
  LineRecorder lines;
  auto cl = NewChannelLogger("chm", "x", "y");
  struct Missing {
    std::string_view key;
    bool has_options;
  };
  // Two ways to lack a record: Modbus TCP has no options at all, the other four hold options with
  // a record of a different protocol. Both must be refused.
  for (const auto& k : {Missing{"Modbus TCP", false}, Missing{"IEC-60870-5-104", true}, Missing{"DLT645-1997", true},
                        Missing{"BACnet_IP", true}, Missing{"AB/CIP", true}}) {
    models::DataChannel row;
    row.Protocol = std::string(k.key);
    if (k.has_options) row.Options.emplace().Emplace<modbus::ModbusChannel>();  // another protocol's record
    EXPECT_FALSE(PrepareChannelOptions(row, cl->entry)) << k.key;
  }
  size_t errors = 0;
  // Adds 1 for each line that is an error with exactly this message, so five refused rows must
  // give five lines. The count is taken before the later steps log errors of their own.
  for (const auto& l : lines.Lines()) errors += l.Level == "error" && l.Msg == kNoChannelOptions;
  EXPECT_EQ(errors, 5u);

  // Modbus: "ip:port" for the network link modes, else the serial port.
  for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "10.0.0.5:502"}, {"net", "10.0.0.5:502"}, {"lora", "10.0.0.5:502"},
           {"serial", "/dev/ttyUSB0"}, {"dtu", "/dev/ttyUSB0"}, {"", "/dev/ttyUSB0"}}) {
    models::DataChannel row;
    row.Protocol = "Modbus RTU";
    // The protocol key stays Modbus RTU throughout, and both the network address and the serial
    // port are filled in, so the link mode alone decides what ends up in Address.
    auto& m = row.Options.emplace().Emplace<modbus::ModbusChannel>();
    m.LinkMode = mode;
    m.IP = "10.0.0.5";
    m.Port = 502;
    m.SerialPort = "/dev/ttyUSB0";
    EXPECT_TRUE(PrepareChannelOptions(row, cl->entry));
    EXPECT_EQ(row.Address, want) << mode;
  }

  // HJ 212 without a port: the record counts, the port is reported.
  models::DataChannel hj;
  hj.Protocol = "HJ212";
  hj.Options.emplace().Emplace<hj212::HJ212Channel>();
  // Unlike a missing record, a missing port does not fail the step: it returns true and only logs
  // the error.
  EXPECT_TRUE(PrepareChannelOptions(hj, cl->entry));
  EXPECT_TRUE(lines.Has("error", hj212::kNoServicePort));

  // Keys whose collector does not check a record, and keys without an entry, are left alone.
  for (const char* key : {"Simulator", "MQTT", "CJT188-2004", "unknown"}) {
    models::DataChannel other;
    other.Protocol = key;
    // These rows have no options, yet the step succeeds, even for a key that is not known.
    EXPECT_TRUE(PrepareChannelOptions(other, cl->entry)) << key;
  }
  EXPECT_EQ(FindProtocol("FINS/TCP")->record, "fins");
  // Descriptor keys compare exactly, as factory keys do, so the lower-case form finds nothing.
  EXPECT_EQ(FindProtocol("fins/tcp"), nullptr);
}

TEST(CallDataRequestTest, JsonForm) {
  CallDataRequest r{"line-1", {{"d1", {"a", "b"}}}, "frame"};
  auto j = ToJson(r);
  // Compared as text, so the names of the members and their order are both fixed.
  EXPECT_EQ(Dump(j), R"({"channelName":"line-1","devicePoints":{"d1":["a","b"]},"frameName":"frame"})");
  auto back = CallDataRequestFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DevicePoints.at("d1"), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type fails the whole request; the number is neither skipped nor
  // turned into text.
  EXPECT_FALSE(CallDataRequestFromJson(OrderedJson::parse(R"({"devicePoints":{"d1":[1]}})")));
  EXPECT_FALSE(CallDataRequestFromJson(OrderedJson::parse(R"({"channelName":3})")));
}

}  // namespace
}  // namespace corvane::driver::testing
