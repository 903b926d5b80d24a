// The S7 collector's link and PLC state against scripted loopback PLCs: consecutive time-outs set
// the PLC offline on the one after the limit and a later answer brings it back; a PDU reference
// mismatch drops the link; a master that stops answering for longer than the link idle time gives
// way to the backup; an unreachable PLC; Stop without frames.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "driver/base_collector.h"
#include "driver/channel_logger.h"
#include "driver/s7/collector.h"
#include "driver/s7/descriptor.h"
#include "eventbus/eventbus.h"
#include "net/tcp.h"
#include "protocol/s7/fake_plc.h"

using namespace corvane;
using namespace corvane::driver;
using namespace corvane::protocol::s7::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::protocol::s7::Bytes;

namespace {

// Plays the PLC itself, so a test can switch its answers while the collector is polling.
// ScriptedPlc accepts connections on one thread and serves each on another, counting connections
// and read jobs. The fixture supplies one polled word and records console lines and the latest
// published value. Tests set a mode, start the collector, and compare those counts and records
// with its link and PLC state. Counters and mode are atomic, and the fixture's records share a
// mutex.
template <typename F>
bool WaitUntil(F&& pred, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Checks once more after the deadline, in case the condition came true during the last sleep.
  return pred();
}

// Answers the ISO connection and the setup always; read jobs as the mode says.
class ScriptedPlc {
 public:
  // Silent takes the read job and sends nothing; BadReference answers with the wrong PDU
  // reference.
  enum class Mode { Normal, Silent, BadReference };
  ScriptedPlc() {
    // Port 0 lets the system pick a free port, which Port() then reports to the test.
    listener_ = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
    accept_ = std::jthread([this](std::stop_token st) { Accept(st); });
  }
  // The accept thread is joined first, so no session can be added afterwards. The sessions are
  // then told to stop together before clear() joins them, which avoids waiting for one poll after
  // another. Joining under mu_ cannot deadlock, as Serve never takes it.
  ~ScriptedPlc() {
    accept_.request_stop();
    listener_->Close();
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& s : sessions_) s.request_stop();
    sessions_.clear();
  }
  int Port() const { return listener_->Port(); }
  // Takes effect from the next read job, also on connections already open.
  void SetMode(Mode m) { mode_ = m; }
  int Accepted() const { return accepted_; }
  int Reads() const { return reads_; }

 private:
  void Accept(std::stop_token st) {
    while (!st.stop_requested()) {
      // The short deadline brings the loop back to its stop check when nobody connects.
      auto c = listener_->Accept(net::DeadlineAfter(50ms));
      if (!c) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      // The session thread holds its own reference to the connection. Ended sessions stay in the
      // list until the destructor.
      sessions_.emplace_back([this, conn = *c](std::stop_token s) { Serve(s, conn); });
    }
  }
  void Serve(std::stop_token st, std::shared_ptr<net::TcpConn> conn) {
    while (!st.stop_requested()) {
      uint8_t buf[512];
      auto n = conn->ReadSome(buf, net::DeadlineAfter(50ms));
      if (!n) {
        // A timeout is just an idle moment; other errors, such as a closed connection, end the
        // session.
        if (net::IsTimeout(n.error())) continue;
        return;
      }
      Bytes req(buf, buf + *n);
      Bytes reply;
      // Byte 5 tells a connection request. Later telegrams are told apart by the function code in
      // byte 17: 0xF0 for setup, 0x04 for read. The size checks come first so that no index runs
      // past the request.
      if (req.size() > 5 && req[5] == 0xE0) {
        reply = ConnectionConfirm();
      } else if (req.size() > 17 && req[17] == 0xF0) {
        reply = SetupReply(480);
      } else if (req.size() > 24 && req[17] == 0x04) {
        // Counted before the mode is looked at, so unanswered reads count too.
        ++reads_;
        // Copied once, so a mode change midway cannot affect the same request twice.
        const Mode m = mode_;
        if (m == Mode::Silent) continue;
        // Bytes 23 and 24 hold the requested length, hence the size check above 24. The data runs
        // 1, 2, 3 and so on, so a word at offset 0 reads 0x0102.
        Bytes data(Get16(req, 23));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
        // The client matches replies by the reference in bytes 11 and 12; adding 1 makes the reply
        // belong to no request of its own.
        reply = ReadReply(m == Mode::BadReference ? Get16(req, 11) + 1 : Get16(req, 11), data);
      }
      if (!reply.empty()) (void)conn->Write(reply, net::DeadlineAfter(1s));
    }
  }
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<int> accepted_{0}, reads_{0};
  std::mutex mu_;
  std::list<std::jthread> sessions_;
  std::jthread accept_;
};

class S7CollectorLink : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPointRowsReader([this](std::string_view) -> Result<std::vector<models::DevicePoint>> {
      std::lock_guard lk(mu_);
      return rows_;
    });
    // Accepts the state reports and drops them; these tests ask the collector itself.
    SetChannelStateWriter([](std::string_view, bool, bool, const Time&) -> Result<> { return {}; });
    SetChannelConsole([this](std::string_view line) {
      std::lock_guard lk(mu_);
      console_.emplace_back(line);
    });
    sub_ = eventbus::SubscribeCloudRealtimeData([this](const eventbus::PointDataListPtr& list) {
      std::lock_guard lk(mu_);
      for (const auto& d : *list) last_ = d;
    });
  }
  // Stop must precede the join of task_, and the hooks go last because they capture this. The
  // test's ScriptedPlc is a local and is already gone here, so this also stops a collector that
  // has lost its peer.
  void TearDown() override {
    if (collector_) (void)collector_->Stop();
    task_ = {};
    collector_.reset();
    sub_.Unsubscribe();
    SetPointRowsReader({});
    SetChannelStateWriter({});
    SetChannelConsole({});
  }
  void AddWord() {
    models::DevicePoint p;
    p.DeviceID = "plc";
    p.PointID = "w";
    p.Name = "w";
    p.Type = "int";
    p.ValueType = "int16";
    p.Addr = "DB1,0";
    p.UpdateInterval = 100;
    p.AccessMode = "rw";
    p.DataChannelID = "s7-link";
    std::lock_guard lk(mu_);
    rows_.push_back(p);
  }
  // May be called again in the same test once the previous collector is stopped: assigning task_
  // joins the earlier thread, which would otherwise hold up the call.
  std::shared_ptr<s7::Collector> Run(s7::S7Channel o) {
    s7::Register();  // the defaults step reads the protocol table
    auto row = std::make_shared<models::DataChannel>();
    row->ID = "s7-link";
    row->Name = "s7 link";
    row->Protocol = "Siemens TCP";
    row->Options.emplace();
    row->Options->Set(o);
    collector_ = std::make_shared<s7::Collector>(row);
    task_ = std::jthread([c = collector_] { (void)c->Start(); });
    return collector_;
  }
  static s7::S7Channel Options(int port) {
    s7::S7Channel o;
    o.IP = "127.0.0.1";
    o.Port = port;
    o.Slot = 1;
    o.ReadTimeout = 150;
    // Three time-outs in a row are tolerated, which the offline test counts on.
    o.ReadTimeoutTimes = 3;
    o.DeviceIdleTimeout = 1;
    o.FrameInterval = 5;
    return o;
  }
  // Counts matching lines since the test began; a line holding the text twice counts once.
  int Count(const std::string& text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : console_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Empty until something is published, and an empty result equals no quality, so waits for 0
  // cannot pass early.
  std::optional<uint16_t> LastQuality() {
    std::lock_guard lk(mu_);
    if (!last_) return std::nullopt;
    return last_->Quality;
  }

  std::mutex mu_;
  std::vector<models::DevicePoint> rows_;
  std::vector<std::string> console_;
  std::optional<iot::PointData> last_;
  eventbus::Subscriber sub_;
  std::shared_ptr<s7::Collector> collector_;
  std::jthread task_;
};

}  // namespace

TEST_F(S7CollectorLink, TimeoutsSetThePlcOfflineAfterTheLimit) {
  ScriptedPlc plc;
  AddWord();
  auto c = Run(Options(plc.Port()));
  ASSERT_TRUE(WaitUntil([&] { return LastQuality() == 0 && c->PlcOnline(); }, 5s));

  plc.SetMode(ScriptedPlc::Mode::Silent);
  const int reads_before = plc.Reads();
  ASSERT_TRUE(WaitUntil([&] { return Count("device offline: ") == 1; }, 5s));
  // Three time-outs are tolerated; the fourth sets the PLC offline.
  EXPECT_EQ(plc.Reads() - reads_before, 4);
  // Each of the four unanswered reads logs its own error.
  EXPECT_EQ(Count("read data error: "), 4);
  EXPECT_TRUE(WaitUntil([&] { return LastQuality() == 0x8031; }, 2s));
  EXPECT_FALSE(c->PlcOnline());
  EXPECT_TRUE(c->LinkConnected());  // time-outs keep the link
  // Offline: one read per idle time (1 s).
  const int offline_reads = plc.Reads();
  std::this_thread::sleep_for(1500ms);
  // At one read a second, 1.5 seconds hold one or two reads, depending on where the window starts.
  EXPECT_LE(plc.Reads() - offline_reads, 2);

  plc.SetMode(ScriptedPlc::Mode::Normal);
  EXPECT_TRUE(WaitUntil([&] { return LastQuality() == 0 && c->PlcOnline(); }, 3s));
  // Still the first connection: the PLC came back without a reconnect.
  EXPECT_EQ(plc.Accepted(), 1);
}

TEST_F(S7CollectorLink, ReferenceMismatchDropsTheLink) {
  ScriptedPlc plc;
  AddWord();
  auto c = Run(Options(plc.Port()));
  ASSERT_TRUE(WaitUntil([&] { return LastQuality() == 0; }, 5s));
  plc.SetMode(ScriptedPlc::Mode::BadReference);
  // At least one, since the collector may reconnect and fail again while the mode lasts.
  ASSERT_TRUE(WaitUntil([&] { return Count("read data error: CLI : invalid CPU answer") >= 1; }, 3s));
  EXPECT_TRUE(WaitUntil([&] { return LastQuality() == 0x8031; }, 2s));
  plc.SetMode(ScriptedPlc::Mode::Normal);
  // The next frame visit connects anew.
  EXPECT_TRUE(WaitUntil([&] { return plc.Accepted() >= 2 && LastQuality() == 0; }, 5s));
  EXPECT_TRUE(c->LinkConnected());
}

TEST_F(S7CollectorLink, MasterThatStopsAnsweringGivesWayToTheBackup) {
  ScriptedPlc master, backup;
  AddWord();
  // Set before Run, so the master accepts the connection and the setup but never answers a read.
  master.SetMode(ScriptedPlc::Mode::Silent);
  auto o = Options(master.Port());
  o.IP2 = "127.0.0.1";
  o.Port2 = backup.Port();
  o.LinkIdleTimeout = 1;
  // A limit this high keeps the PLC from being set offline by counted time-outs before the link
  // idle time runs out.
  o.ReadTimeoutTimes = 100;
  auto c = Run(o);
  EXPECT_TRUE(WaitUntil([&] { return Count("change to slave channel") == 1; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return c->HandlerInUse() == 2 && LastQuality() == 0; }, 3s));
  EXPECT_GE(backup.Reads(), 1);
}

TEST_F(S7CollectorLink, UnreachablePlcAndStopWithoutFrames) {
  auto listener = std::move(*net::TcpListener::Listen("127.0.0.1:0"));
  const int port = listener->Port();
  // Closing the listener leaves a port with nobody behind it, so connecting fails.
  listener->Close();
  AddWord();
  auto c = Run(Options(port));
  EXPECT_TRUE(WaitUntil([&] { return Count("failed to connect to plc: ") >= 1; }, 3s));
  EXPECT_TRUE(WaitUntil([&] { return Count("read data error: Connection to address 127.0.0.1:" + std::to_string(port) +
                                           " is null") >= 1; }, 3s));
  EXPECT_FALSE(c->PlcOnline());
  auto t0 = Clock::now();
  (void)c->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);

  // A channel with no pollable point stops at once too.
  {
    std::lock_guard lk(mu_);
    // The next Run reads the rows anew and finds none; the first collector is already stopped.
    rows_.clear();
  }
  ScriptedPlc plc;
  auto idle = Run(Options(plc.Port()));
  EXPECT_TRUE(WaitUntil([&] { return Count("channel started, device count: 0, frame count:0") >= 1; }, 3s));
  t0 = Clock::now();
  (void)idle->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
}
