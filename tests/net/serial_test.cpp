// Serial links over a socat pty pair (8N1: ptys refuse even and odd parity).
#include <gtest/gtest.h>

#include "net/fake_conn.h"
#include "support/process.h"
#include "net/serial.h"

using namespace corvane;
using namespace corvane::net;
using namespace std::chrono_literals;

namespace {
// Data and stop bits keep the SerialConfig defaults, so OpenFailuresAndSettings can spoil one
// field at a time on an otherwise usable port.
SerialConfig Config(const std::string& path) {
  SerialConfig c;
  c.address = path;
  c.baud_rate = 19200;
  c.parity = "N";
  return c;
}
}  // namespace

TEST(Serial, ExchangesBytesOverAPtyPair) {
  // Declared before the links, the pair is destroyed after them, so socat still runs while they
  // are released.
  corvane::testing::PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not available";
  auto a = SerialLink::Create(Config(pty.A()));
  auto b = SerialLink::Create(Config(pty.B()));
  ASSERT_TRUE(a->Connect());
  ASSERT_TRUE(b->Connect());
  ASSERT_TRUE(a->IsConnected());

  // Zero, 0xff, CR and LF are bytes a tty outside raw mode may alter, so equality also shows that
  // both ports pass binary data through.
  Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0a, 0xc5, 0xcd, 0x00, 0xff, 0x0d, 0x0a};
  ASSERT_TRUE(a->Write(frame, DeadlineAfter(1s)));
  Bytes got(frame.size());
  ASSERT_TRUE(b->ReadFull(got, DeadlineAfter(2s)));
  EXPECT_EQ(got, frame);

  // A read that receives nothing fails with the serial time-out, not a network error.
  uint8_t buf[4];
  // All 12 bytes of the frame have been read and nothing more was sent, so this read can only run
  // into its 50 ms deadline.
  auto r = b->ReadSome(buf, DeadlineAfter(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsSerialTimeout(r.error())) << r.error().What();
  EXPECT_FALSE(IsNetworkError(r.error()));

  // Drain after late bytes, then the port still works.
  corvane::testing::Trace trace;
  b->SetLogger(trace.Logger());
  ASSERT_TRUE(a->Write(Bytes{0xde, 0xad}, DeadlineAfter(1s)));
  // Gives both bytes time to cross socat, so that Abandon finds and counts them.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b->Abandon(30ms), 2u);
  EXPECT_TRUE(trace.Has("abandon recv de ad\n"));
  ASSERT_TRUE(b->Write(Bytes{0x42}, DeadlineAfter(1s)));
  ASSERT_TRUE(a->ReadFull(std::span(buf, 1), DeadlineAfter(1s)));
  EXPECT_EQ(buf[0], 0x42);

  EXPECT_TRUE(a->Close());
  EXPECT_FALSE(a->IsConnected());
}

TEST(Serial, OpenFailuresAndSettings) {
  auto missing = SerialLink::Create(Config("/dev/corvane-no-such-port"));
  auto r = missing->Connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("/dev/corvane-no-such-port"), std::string::npos);  // used as given

  corvane::testing::PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not available";
  auto c = Config(pty.A());
  c.parity = "X";
  EXPECT_FALSE(SerialLink::Create(c)->Connect());
  c = Config(pty.A());
  c.data_bits = 9;
  EXPECT_FALSE(SerialLink::Create(c)->Connect());
  c = Config(pty.A());
  c.stop_bits = 3;
  EXPECT_FALSE(SerialLink::Create(c)->Connect());
}

TEST(Serial, IdleCloseTracesTimePassed) {
  corvane::testing::PtyPair pty;
  if (!pty.Start()) GTEST_SKIP() << "socat not available";
  corvane::testing::Trace trace;
  auto a = SerialLink::Create(Config(pty.A()));
  a->SetLogger(trace.Logger());
  a->SetIdleTimeout(40ms);
  ASSERT_TRUE(a->Connect());
  a->ArmIdle();
  // Polls for up to about a second (100 rounds of 10 ms) but leaves as soon as the 40 ms timeout
  // has closed the link, which keeps the test quick yet tolerant of a slow machine.
  for (int i = 0; i < 100 && a->IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a->IsConnected());
  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("closing connection due to idle timeout: ", 0), 0u) << lines[0];
}
