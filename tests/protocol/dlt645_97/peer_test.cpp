// The DL/T 645-1997 library against the meter bus simulator in its 1997 edition: energy, voltage,
// current, power and power factor items of two meters, an error reply and a silent meter, over TCP
// and over a socat pty pair.
#include <gtest/gtest.h>

#include "protocol/dlt645_97/dlt645_97.h"
#include "sim/dlt645_meter.h"
#include "support/process.h"

using namespace corvane;
using namespace corvane::protocol::dlt645_97;
namespace dlt645_97 = corvane::protocol::dlt645_97;
using namespace std::chrono_literals;
using corvane::testing::MeterBus;
using corvane::testing::PtyPair;

namespace {

constexpr const char* kA = "112233445566";
constexpr const char* kB = "000000000002";

// The address is written into the handler's own option and stays there until the next call changes
// it. The result is the plain digits without a decimal point; a failed read and undecodable bytes
// both come back as the error.
Result<double> Number(Handler& h, const std::string& meter, uint16_t id, bool is_signed = false) {
  h.GetOption().Address = meter;
  auto r = h.ReadData(id);
  if (!r) return Fail(r.error());
  return ParseValue(r->value, is_signed);
}

// A fatal assertion in here leaves this function only; the calling test goes on.
void Bus(Handler& h, MeterBus& sim) {
  ASSERT_TRUE(sim.Set(kA, "9010", "1907.25"));
  ASSERT_TRUE(sim.Set(kA, "B611", "220"));
  ASSERT_TRUE(sim.Set(kA, "B621", "5.25"));
  ASSERT_TRUE(sim.Set(kA, "B630", "-1.5"));
  ASSERT_TRUE(sim.Set(kB, "B650", "0.95"));
  struct Case {
    const char* meter;
    uint16_t id;
    bool is_signed;
    double want;
  };
  // The number of decimals belongs to the item, so the wanted values are scaled differently: -1.5
  // at B630 has four and gives -15000, while 0.95 at B650 has three and gives 950. The last case
  // also switches to the other meter on the same link.
  const Case cases[] = {{kA, 0x9010, false, 190725}, {kA, 0xB611, false, 220}, {kA, 0xB621, false, 525},
                        {kA, 0xB630, true, -15000},  {kB, 0xB650, true, 950}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto v = Number(h, c.meter, c.id, c.is_signed);
    ASSERT_TRUE(v) << v.error().What() << sim.Output();
    EXPECT_EQ(*v, c.want);
  }
  auto none = Number(h, kA, 0xC030);  // not an item of this meter
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "response with error code: 02");
}

}  // namespace

TEST(Dlt645_97Peer, TcpAndSerialBuses) {
  MeterBus tcp;
  ASSERT_TRUE(tcp.StartTcp("1997", std::string(kA) + "," + kB)) << tcp.Output();
  auto o = std::make_shared<Option>();
  o->ReadTimeout = 400ms;
  auto h = dlt645_97::NewTCPClient("127.0.0.1", tcp.Port(), o);
  Bus(*h, tcp);
  ASSERT_TRUE(tcp.Silent(kB, true));
  auto silent = Number(*h, kB, 0x9010);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(net::IsTimeout(silent.error())) << silent.error().What();
  // The time-out on one meter must leave the connection usable for the other.
  EXPECT_TRUE(Number(*h, kA, 0x9010));

  PtyPair pty;
  // The TCP half has already run by now, so without socat just the serial half is left out.
  if (!pty.Start()) GTEST_SKIP() << "socat not installed";
  MeterBus serial;
  // The simulator takes one end of the pty pair and the client opens the other.
  ASSERT_TRUE(serial.StartSerial(pty.B(), "1997", std::string(kA) + "," + kB)) << serial.Output();
  net::SerialConfig cfg;
  cfg.address = pty.A();
  cfg.baud_rate = 1200;
  cfg.parity = "E";
  // A second option object, because Number writes the meter address into it and the TCP handler
  // still holds the first.
  auto so = std::make_shared<Option>();
  so->ReadTimeout = 400ms;
  auto s = dlt645_97::NewSerialClient(cfg, so);
  Bus(*s, serial);
}
