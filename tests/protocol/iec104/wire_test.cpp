// Our frames on a real wire: TLS with certificate and host-name verification, and tshark's
// IEC 60870-5-104 dissector decoding a captured exchange without malformed-packet reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "protocol/iec104/cs104/client.h"
#include "protocol/iec104/station.h"

namespace corvane::protocol::iec104::cs104 {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Station;
using testing::TempDir;

// Drives the real client against the simulated station, once over TLS and once under a packet
// capture. In both tests the connect handler sends STARTDT, and commands go out after polling
// finds the session active. The TLS test walks a table of server addresses and judges refusals by
// the collected log. The other records one loopback session with tshark, then has a second tshark
// print the capture and searches that text.
class NullHandler final : public ClientHandlerInterface {
 public:
  Result<> ASDUHandler(asdu::Connect&, asdu::ASDU&) override { ++units; return {}; }
  Result<> ClockSyncHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> CounterInterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> InterrogationHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> ReadHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> ResetProcessHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  Result<> TestCommandHandler(asdu::Connect&, asdu::ASDU&) override { return {}; }
  std::atomic<int> units{0};
};

// Collects the client's log for the test to search. The mutex is needed because messages can
// arrive while the test thread polls Text(); debug messages are dropped.
class Lines final : public clog::LogProvider {
 public:
  void Critical(std::string_view m) override { Add(m); }
  void Debug(std::string_view) override {}
  void Error(std::string_view m) override { Add(m); }
  void Warn(std::string_view m) override { Add(m); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard lk(mu_);
    text_ += std::string(m) + "\n";
  }
  std::mutex mu_;
  std::string text_;
};

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Returns true at the first 10 ms poll that finds the session active, false once t has run out. A
// steady clock keeps the limit independent of wall-clock changes.
bool WaitActive(Client& c, std::chrono::milliseconds t) {
  auto until = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < until) {
    if (c.IsActive()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Cs104Wire, TlsVerifiesCertificateAndName) {
  TempDir dir;
  // The openssl commands change into this directory first, so their relative file names land here.
  // They are joined with &&, so a failing step ends the chain with a nonzero status.
  const std::string d = dir.Path();
  // A private authority and a station certificate for 127.0.0.1 and localhost.
  ASSERT_EQ(Shell("cd " + d +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
                ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout st.key -out st.csr -subj /CN=station "
                ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && openssl x509 "
                "-req -in st.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out st.pem -days 2 -extfile ext.cnf "
                ">/dev/null 2>&1"),
            0);
  Station station;
  ASSERT_TRUE(station.Start({"--cert", d + "/st.pem", "--key", d + "/st.key"}));
  auto port = std::to_string(station.Port());

  // An ok case must reach an active session; otherwise why is text the log must contain. The last
  // row trusts the right authority and must still fail, because other.example is not among the
  // certificate's names.
  struct Case {
    std::string server;
    std::optional<TLSConfig> tls;
    bool ok;
    std::string why;
  } cases[] = {
      {"tls://127.0.0.1:" + port, TLSConfig{d + "/ca.pem", "", "", ""}, true, ""},
      {"ssl://localhost:" + port, TLSConfig{d + "/ca.pem", "", "", ""}, true, ""},
      {"tcps://127.0.0.1:" + port, std::nullopt, false, "certificate"},  // system trust store: unknown CA
      {"tls://127.0.0.1:" + port, TLSConfig{d + "/ca.pem", "", "", "other.example"}, false, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<NullHandler>();
    auto lines = std::make_shared<Lines>();
    auto opt = ClientOption::NewOption();
    opt.SetTLSConfig(c.tls).SetAutoReconnect(false);
    ASSERT_TRUE(opt.AddRemoteServer(c.server));
    Client cl(handler, opt);
    // Refusals are read from the log, so it is switched on and routed to lines before Start. Each
    // case has its own Lines, so an earlier failure cannot satisfy a later case.
    cl.LogMode(true);
    cl.SetLogProvider(lines);
    cl.SetOnConnectHandler([](Client& x) { x.SendStartDt(); });
    ASSERT_TRUE(cl.Start());
    if (c.ok) {
      ASSERT_TRUE(WaitActive(cl, 5s)) << c.server << "\n" << lines->Text();
      // The station's gi line shows that application data crosses the encrypted link, beyond the
      // handshake itself.
      ASSERT_TRUE(cl.InterrogationCmd({false, false, asdu::Activation}, 1, asdu::QOIStation));
      ASSERT_TRUE(station.WaitFor("gi ", 5s));
    } else {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (lines->Text().find("connect failed") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      // Requiring the words tls handshake keeps a plain connection failure from passing as a
      // rejected certificate.
      EXPECT_NE(lines->Text().find("connect failed, tls handshake"), std::string::npos) << lines->Text();
      EXPECT_NE(lines->Text().find(c.why), std::string::npos) << lines->Text();
      EXPECT_FALSE(cl.IsActive());
    }
    (void)cl.Close();
  }
}

TEST(Cs104Wire, TsharkDecodesOurFrames) {
  if (Shell("command -v tshark >/dev/null 2>&1") != 0) GTEST_FAIL() << "tshark is not installed (scripts/install-deps.sh --peers)";
  TempDir dir;
  const std::string pcap = dir.Path() + "/iec104.pcap";
  Station station;
  ASSERT_TRUE(station.Start({"--points", "[[1,100,1,0],[13,200,2.5,0],[15,300,42,0]]"}));
  auto port = std::to_string(station.Port());

  ChildProcess cap;
  ASSERT_TRUE(cap.Start({"/usr/bin/tshark", "-i", "lo", "-f", "tcp port " + port, "-w", pcap}));
  // The capture has to be running before the client connects: the STARTDT exchange searched for
  // below comes first on the connection and would otherwise be missing from the file.
  ASSERT_TRUE(cap.WaitFor("Capturing on", 20s)) << cap.Output();
  std::this_thread::sleep_for(300ms);

  auto handler = std::make_shared<NullHandler>();
  auto opt = ClientOption::NewOption();
  ASSERT_TRUE(opt.AddRemoteServer(station.Address()));
  {
    Client cl(handler, opt);
    cl.SetOnConnectHandler([](Client& x) { x.SendStartDt(); });
    ASSERT_TRUE(cl.Start());
    ASSERT_TRUE(WaitActive(cl, 5s));
    const asdu::CauseOfTransmission act{false, false, asdu::Activation};
    ASSERT_TRUE(cl.InterrogationCmd(act, 1, asdu::QOIStation));
    ASSERT_TRUE(cl.CounterInterrogationCmd(act, 1, {asdu::QCCTotal, asdu::QCCFrzRead}));
    ASSERT_TRUE(cl.ClockSynchronizationCmd(act, 1, Time::Now()));
    ASSERT_TRUE(asdu::SingleCmd(cl, asdu::C_SC_NA_1, act, 1, {24577, true, {1, true}, Time()}));
    // 12.5 has an exact binary float form, so the decode can be searched for the literal text
    // Value: 12.5.
    ASSERT_TRUE(asdu::SetpointCmdFloat(cl, asdu::C_SE_NC_1, act, 1, {16385, 12.5f, {0, false}, Time()}));
    ASSERT_TRUE(asdu::SetpointCmdScaled(cl, asdu::C_SE_NB_1, act, 1, {16386, -7, {0, false}, Time()}));
    ASSERT_TRUE(asdu::DoubleCmd(cl, asdu::C_DC_NA_1, act, 1, {24578, 2, {2, false}, Time()}));
    ASSERT_TRUE(asdu::BitsString32Cmd(cl, asdu::C_BO_NA_1, act, 1, {24579, 0x102, Time()}));
    ASSERT_TRUE(asdu::SingleCmd(cl, asdu::C_SC_TA_1, act, 1, {24580, false, {0, false}, Time::Now()}));
    // 58 is the type identification of C_SC_TA_1, the last command sent. TCP keeps order, so once
    // the station reports it, the earlier commands have reached it too.
    ASSERT_TRUE(station.WaitFor("cmd type=58", 5s));
    std::this_thread::sleep_for(500ms);  // acknowledgements go out
    (void)cl.Close();
  }
  std::this_thread::sleep_for(300ms);
  cap.Stop();

  ChildProcess dec;
  // The station listens on whichever port was free, so -d has to bind that port to the IEC 104
  // dissector. -V prints the full field tree that the searches need.
  ASSERT_TRUE(dec.Start({"/usr/bin/tshark", "-r", pcap, "-d", "tcp.port==" + port + ",iec60870_104", "-V"}));
  std::string out;
  while (auto l = dec.ReadLine(20s)) out += *l + "\n";
  for (const char* want : {"STARTDT act", "STARTDT con", "C_IC_NA_1", "C_CI_NA_1", "C_CS_NA_1", "C_SC_NA_1",
                           "C_SE_NC_1", "C_SE_NB_1", "C_DC_NA_1", "C_BO_NA_1", "C_SC_TA_1", "M_ME_NC_1", "M_SP_NA_1",
                           "M_IT_NA_1", "S (", "Value: 12.5"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(out.find("Malformed"), std::string::npos);
  // Warnings and errors of the decode; TCP's own sequence notes (a retransmission or D-SACK on a
  // busy loopback) say nothing about our frames.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A line with Expert Info (Warning/Sequence) is let through, while Expert Info
    // (Error/Malformed) is reported as a failure.
    const bool expert = line.find("Expert Info (Error") != std::string::npos ||
                        line.find("Expert Info (Warning") != std::string::npos;
    if (expert && line.find("/Sequence)") == std::string::npos) ADD_FAILURE() << line;
  }
  if (HasFailure()) {
    // The leading :: is required: inside corvane, plain testing names corvane::testing, not
    // GoogleTest's namespace.
    std::ofstream(::testing::TempDir() + "/iec104_tshark.txt") << out;
    ADD_FAILURE() << "decode kept in " << ::testing::TempDir() << "/iec104_tshark.txt";
  }
}

}  // namespace
}  // namespace corvane::protocol::iec104::cs104
