// The client station against the controlled-station simulator on loopback: STARTDT, interrogation,
// spontaneous data, commands, the k/w windows and the t1/t2/t3 supervision with short timers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "protocol/iec104/cs104/client.h"
#include "protocol/iec104/station.h"

namespace corvane::protocol::iec104::cs104 {
namespace {

using namespace std::chrono_literals;
using testing::Station;

struct Received {
  asdu::Identifier id;
  std::vector<uint8_t> objects;
};

// Keeps every ASDU the client hands on (copies, so the test can decode them later).
class Recorder final : public ClientHandlerInterface {
 public:
  Result<> ASDUHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> ClockSyncHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> CounterInterrogationHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> InterrogationHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> ReadHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> ResetProcessHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }
  Result<> TestCommandHandler(asdu::Connect&, asdu::ASDU& a) override { return Keep(a); }

  // Waits for a unit matching pred; returns it.
  template <typename Pred>
  std::optional<Received> Wait(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    std::optional<Received> found;
    cv_.wait_for(lk, timeout, [&] {
      for (auto& r : got_)
        if (pred(r)) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  Result<> Keep(asdu::ASDU& a) {
    {
      std::lock_guard lk(mu_);
      got_.push_back({a, std::vector<uint8_t>(a.InfoObj().begin(), a.InfoObj().end())});
    }
    cv_.notify_all();
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

class LogLines final : public clog::LogProvider {
 public:
  void Critical(std::string_view m) override { Add("C", m); }
  void Debug(std::string_view m) override { Add("D", m); }
  void Error(std::string_view m) override { Add("E", m); }
  void Warn(std::string_view m) override { Add("W", m); }
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  bool Has(const std::string& part) { return WaitFor(part, 0ms); }

 private:
  void Add(const char* lvl, std::string_view m) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::string(lvl) + " " + std::string(m));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

asdu::ASDU Decode(const Received& r, const asdu::Params& p = asdu::WideParams) {
  asdu::ASDU a(p, r.id);
  a.AppendBytes(r.objects);
  return a;
}

struct Fixture {
  Station station;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::unique_ptr<Client> client;

  bool Open(std::vector<std::string> sim_args, Config cfg = {}, bool startdt = true) {
    if (!station.Start(std::move(sim_args))) return false;
    auto opt = ClientOption::NewOption();
    opt.SetConfig(cfg).SetReconnectInterval(200ms);
    if (!opt.AddRemoteServer(station.Address())) return false;
    client = std::make_unique<Client>(rec, opt);
    client->LogMode(true);
    client->SetLogProvider(log);
    if (startdt) client->SetOnConnectHandler([](Client& c) { c.SendStartDt(); });
    return static_cast<bool>(client->Start());
  }
  bool WaitActive(std::chrono::milliseconds t = 5s) {
    auto until = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < until) {
      if (client->IsActive()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Fixture() {
    if (client) {
      (void)client->Close();
      client.reset();
    }
    station.Stop();
  }
};

constexpr asdu::CauseOfTransmission kAct{false, false, asdu::Activation};

TEST(Cs104Client, StartDtInterrogationAndData) {
  Fixture f;
  ASSERT_TRUE(f.Open({"--points", "[[1,100,1,0],[13,200,2.5,0],[13,201,-1.25,128],[15,300,42,0]]"}));
  // Before STARTDT con nothing may be sent.
  ASSERT_TRUE(f.station.WaitFor("rx U STARTDT_ACT"));
  ASSERT_TRUE(f.WaitActive());
  ASSERT_TRUE(f.client->InterrogationCmd(kAct, 1, asdu::QOIStation));
  auto gi = f.station.WaitFor("gi ");
  ASSERT_TRUE(gi);
  EXPECT_EQ(*gi, "qoi=20 cot=6 ca=1");
  ASSERT_TRUE(f.rec->Wait([](auto& r) { return r.id.Type == asdu::C_IC_NA_1 && r.id.Coa.Cause == asdu::ActivationCon; }));
  auto fl = f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_ME_NC_1; });
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->id.Coa.Cause, asdu::InterrogatedByStation);
  auto a = Decode(*fl);
  auto v = asdu::GetMeasuredValueFloat(a);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Ioa, 200u);
  EXPECT_EQ(v[0].Value, 2.5f);
  EXPECT_EQ(v[1].Qds, 0x80);
  ASSERT_TRUE(f.rec->Wait([](auto& r) { return r.id.Type == asdu::C_IC_NA_1 && r.id.Coa.Cause == asdu::ActivationTerm; }));

  ASSERT_TRUE(f.client->CounterInterrogationCmd(kAct, 1, {asdu::QCCTotal, asdu::QCCFrzRead}));
  auto it = f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_IT_NA_1; });
  ASSERT_TRUE(it);
  auto ia = Decode(*it);
  EXPECT_EQ(asdu::GetIntegratedTotals(ia)[0].Value.CounterReading, 42);

  Time t = Time::Utc(2024, 3, 10, 8, 5, 7, 250'000'000);
  ASSERT_TRUE(f.client->ClockSynchronizationCmd(kAct, 1, t));
  auto clock = f.station.WaitFor("clock ");
  ASSERT_TRUE(clock);
  EXPECT_EQ(*clock, "2024-03-10T08:05:07.250 cot=6");
}

TEST(Cs104Client, SpontaneousDataOfEachType) {
  Fixture f;
  ASSERT_TRUE(f.Open({}));
  ASSERT_TRUE(f.WaitActive());
  struct Case {
    int type;
    std::string objects;
    bool tagged;
    asdu::TypeID want;
  } cases[] = {
      {1, "[[10,1,0],[20,0,144]]", false, asdu::M_SP_NA_1},
      {1, "[[11,1,0]]", true, asdu::M_SP_TB_1},
      {3, "[[12,2,0]]", false, asdu::M_DP_NA_1},
      {3, "[[13,1,64]]", true, asdu::M_DP_TB_1},
      {5, "[[14,-63,0]]", false, asdu::M_ST_NA_1},
      {7, "[[15,4294967295,0]]", false, asdu::M_BO_NA_1},
      {9, "[[16,16384,0]]", false, asdu::M_ME_NA_1},
      {9, "[[17,-32768,0]]", true, asdu::M_ME_TD_1},
      {11, "[[18,-2,0]]", false, asdu::M_ME_NB_1},
      {13, "[[19,3.5,1]]", false, asdu::M_ME_NC_1},
      {13, "[[20,7.25,0]]", true, asdu::M_ME_TF_1},
      {15, "[[21,-1,165]]", false, asdu::M_IT_NA_1},
      {21, "[[22,100]]", false, asdu::M_ME_ND_1},
  };
  for (const auto& c : cases) {
    std::string cmd = fmt::format(R"({{"cmd":"spont","type":{},"objects":{},"time":{}}})", c.type,
                                  c.type == 21 ? "[[22,100,0]]" : c.objects, c.tagged ? "true" : "false");
    ASSERT_EQ(f.station.Control(cmd), "ok") << cmd;
    ASSERT_TRUE(f.rec->Wait([&](auto& r) { return r.id.Type == c.want; })) << c.type;
  }
  auto sp = Decode(*f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_SP_NA_1; }));
  auto sps = asdu::GetSinglePoint(sp);
  ASSERT_EQ(sps.size(), 2u);
  EXPECT_EQ(sps[1], (asdu::SinglePointInfo{20, false, 0x90, Time()}));
  auto tf = Decode(*f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_ME_TF_1; }));
  auto tfs = asdu::GetMeasuredValueFloat(tf);
  EXPECT_EQ(tfs[0].Value, 7.25f);
  EXPECT_LT(std::abs(tfs[0].Time.Sub(Time::Now()).count()), std::chrono::nanoseconds(5s).count());
  auto it = Decode(*f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_IT_NA_1; }));
  EXPECT_EQ(asdu::GetIntegratedTotals(it)[0].Value, (asdu::BinaryCounterReading{-1, 5, true, false, true}));
  auto st = Decode(*f.rec->Wait([](auto& r) { return r.id.Type == asdu::M_ST_NA_1; }));
  EXPECT_EQ(asdu::GetStepPosition(st)[0].Value.Val, -63);
}

TEST(Cs104Client, CommandsAndNegativeConfirmation) {
  Fixture f;
  ASSERT_TRUE(f.Open({"--reject-ioa", "99"}));
  // Before the connection and before STARTDT con, Send refuses.
  ASSERT_TRUE(f.station.WaitFor("rx U STARTDT_ACT"));
  ASSERT_TRUE(f.WaitActive());
  asdu::SingleCommandInfo sel{24577, true, {asdu::QOCShortPulseDuration, true}, Time()};
  ASSERT_TRUE(asdu::SingleCmd(*f.client, asdu::C_SC_NA_1, kAct, 1, sel));
  auto cmd = f.station.WaitFor("cmd ");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "type=45 ioa=24577 value=1 select=1 qu=1 cot=6");
  ASSERT_TRUE(f.rec->Wait([](auto& r) { return r.id.Type == asdu::C_SC_NA_1 && r.id.Coa.Cause == asdu::ActivationCon; }));

  ASSERT_TRUE(asdu::SetpointCmdFloat(*f.client, asdu::C_SE_NC_1, kAct, 1, {99, 1.5f, {0, false}, Time()}));
  auto neg = f.rec->Wait([](auto& r) { return r.id.Type == asdu::C_SE_NC_1; });
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->id.Coa.IsNegative);
  EXPECT_EQ(neg->id.Coa.Cause, asdu::ActivationCon);
}

TEST(Cs104Client, SendRefusedBeforeStartDtConfirm) {
  Fixture f;
  ClientOption opt = ClientOption::NewOption();
  ASSERT_TRUE(opt.AddRemoteServer(":1"));
  Client idle(f.rec, opt);
  auto r = idle.InterrogationCmd(kAct, 1, asdu::QOIStation);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCodeUseClosedConnection));
  EXPECT_EQ(r.error().What(), "use of closed connection");
  Client none(f.rec, ClientOption::NewOption());
  EXPECT_EQ(none.Start().error().What(), "empty remote server");

  ASSERT_TRUE(f.Open({"--no-startdt-con"}, Config{1s, 0, 2s, 0, 1s, 0s}));
  ASSERT_TRUE(f.station.WaitFor("rx U STARTDT_ACT"));
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!f.client->IsConnected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto s = f.client->InterrogationCmd(kAct, 1, asdu::QOIStation);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "server is not active");
  // STARTDT act not confirmed within t1: the connection ends and the client connects again.
  ASSERT_TRUE(f.log->WaitFor("test frame alive confirm timeout t₁", 4s));
  ASSERT_TRUE(f.station.WaitFor("accepted", 4s));
}

TEST(Cs104Client, WindowK) {
  Fixture f;
  // The station acknowledges only after 2 s (its t2), so a k of 3 holds the fourth frame back.
  // Interrogations go unanswered, so no I-frame of the station acknowledges them either.
  ASSERT_TRUE(f.Open({"--w", "100", "--t2", "2", "--silent-gi"}, Config{0s, 3, 10s, 0, 0s, 0s}));
  ASSERT_TRUE(f.WaitActive());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.client->InterrogationCmd(kAct, 1, asdu::QOIStation));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.station.WaitFor("rx I", 1s)) << i;
  EXPECT_FALSE(f.station.WaitFor("rx I", 1500ms));
  ASSERT_TRUE(f.station.WaitFor("rx I", 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
}

TEST(Cs104Client, AcknowledgesAfterWFramesAndAfterQuiet) {
  Fixture f;
  ASSERT_TRUE(f.Open({}, Config{0s, 0, 0s, 4, 0s, 0s}));
  ASSERT_TRUE(f.WaitActive());
  // 4 ASDUs at once (w = 4): an S-frame with N(R) 4 goes out before the 100 ms of quiet.
  std::string objs = "[";
  for (int i = 0; i < 4 * 30; ++i) objs += fmt::format("{}[{},{},0]", i ? "," : "", i + 1, i);
  objs += "]";
  ASSERT_EQ(f.station.Control(fmt::format(R"({{"cmd":"spont","type":13,"objects":{}}})", objs)), "ok");
  auto s = f.station.WaitFor("rx S", 2s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, " nr=4");
  // One more: acknowledged after about 100 ms of quiet.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(f.station.Control(R"({"cmd":"spont","type":13,"objects":[[1,1.0,0]]})"), "ok");
  s = f.station.WaitFor("rx S", 2s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, " nr=5");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Cs104Client, IdleTestFrameAndMissingConfirmations) {
  Fixture f;
  ASSERT_TRUE(f.Open({"--no-testfr-con"}, Config{0s, 0, 1s, 0, 1s, 1s}));
  ASSERT_TRUE(f.WaitActive());
  // t3 of quiet: TESTFR act; its confirmation never comes: t1 later the connection ends.
  ASSERT_TRUE(f.station.WaitFor("rx U TESTFR_ACT", 3s));
  ASSERT_TRUE(f.log->WaitFor("test frame alive confirm timeout t₁", 3s));
  ASSERT_TRUE(f.station.WaitFor("accepted", 3s));
}

TEST(Cs104Client, UnacknowledgedIFrameEndsConnection) {
  Fixture f;
  ASSERT_TRUE(f.Open({"--no-ack", "--silent-gi"}, Config{0s, 0, 1s, 0, 0s, 0s}));
  ASSERT_TRUE(f.WaitActive());
  ASSERT_TRUE(f.client->InterrogationCmd(kAct, 1, asdu::QOIStation));
  ASSERT_TRUE(f.log->WaitFor("fatal transmission timeout t₁", 4s));
  EXPECT_FALSE(f.log->Has("test frame alive confirm timeout"));
}

TEST(Cs104Client, ReceivedFramesOutOfTheRules) {
  Fixture f;
  ASSERT_TRUE(f.Open({}, Config{0s, 0, 5s, 0, 0s, 0s}));
  ASSERT_TRUE(f.WaitActive());
  // A STARTDT act from the station is illegal and ignored; a TESTFR act is answered.
  ASSERT_EQ(f.station.Control(R"({"cmd":"raw","hex":"680407000000"})"), "ok");
  ASSERT_TRUE(f.log->WaitFor("illegal U-Frame functions[0x04] ignored"));
  ASSERT_EQ(f.station.Control(R"({"cmd":"raw","hex":"680443000000"})"), "ok");
  ASSERT_TRUE(f.station.WaitFor("rx U TESTFR_CON"));
  // 68 03 is no frame start: both octets are dropped and the next frame is read.
  ASSERT_EQ(f.station.Control(R"({"cmd":"raw","hex":"6803680443000000"})"), "ok");
  ASSERT_TRUE(f.station.WaitFor("rx U TESTFR_CON"));
  EXPECT_TRUE(f.client->IsConnected());
  // An undecodable ASDU is dropped but still acknowledged; the connection stays.
  ASSERT_EQ(f.station.Control(R"({"cmd":"raw","hex":"680a00000000010103000100"})"), "ok");
  ASSERT_TRUE(f.log->WaitFor("asdu UnmarshalBinary failed,EOF"));
  auto s = f.station.WaitFor("rx S", 2s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, " nr=1");
  // An I-frame that skips an N(S) ends the connection.
  ASSERT_EQ(f.station.Control(R"({"cmd":"raw","hex":"68120a0000000d01030001000100000000803f00"})"), "ok");
  ASSERT_TRUE(f.log->WaitFor("fatal incoming acknowledge either earlier than previous or later than sendTime"));
  ASSERT_TRUE(f.station.WaitFor("accepted", 3s));
}

TEST(Cs104Client, CloseEndsLoopAndStartAgain) {
  Fixture f;
  ASSERT_TRUE(f.Open({}));
  ASSERT_TRUE(f.WaitActive());
  EXPECT_TRUE(f.client->Start());  // running: nothing changes
  ASSERT_TRUE(f.client->Close());
  auto until = std::chrono::steady_clock::now() + 3s;
  while (f.client->Status() != StatusInitial && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.client->Status(), StatusInitial);
  EXPECT_FALSE(f.client->IsConnected());
  ASSERT_TRUE(f.client->Start());
  ASSERT_TRUE(f.station.WaitFor("rx U STARTDT_ACT"));
  ASSERT_TRUE(f.WaitActive());
}

TEST(Cs104Client, FailedAttemptsAndClosingDuringThePause) {
  Fixture f;
  auto opt = ClientOption::NewOption();
  opt.SetConfig(Config{1s, 0, 0s, 0, 0s, 0s});
  ASSERT_TRUE(opt.AddRemoteServer("127.0.0.1:1"));  // refused at once
  Client c(f.rec, opt);
  c.LogMode(true);
  c.SetLogProvider(f.log);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(f.log->WaitFor("connect failed, "));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Close());
  while (c.Status() != StatusInitial && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.Status(), StatusInitial);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the 1 minute pause does not hold it

  auto bad = ClientOption::NewOption();
  ASSERT_TRUE(bad.AddRemoteServer("udp://127.0.0.1:1"));
  bad.SetAutoReconnect(false);
  auto log = std::make_shared<LogLines>();
  Client u(f.rec, bad);
  u.LogMode(true);
  u.SetLogProvider(log);
  ASSERT_TRUE(u.Start());
  ASSERT_TRUE(log->WaitFor("connect failed, Unknown protocol"));
}

}  // namespace
}  // namespace corvane::protocol::iec104::cs104
