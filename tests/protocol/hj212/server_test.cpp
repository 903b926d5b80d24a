// The HJ 212 server over loopback sockets: acknowledgements, uploads to the handler, dropped
// lines, the time reply with its answers, retries and time-out, idle close, Stop, the session
// cap and the masked password in the trace.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/hj212/hj212.h"
#include "protocol/hj212/peer.h"
#include "util/time.h"

using namespace corvane;
using namespace corvane::protocol::hj212;
using namespace std::chrono_literals;
using corvane::protocol::hj212::testing::Packet;
using corvane::protocol::hj212::testing::Peer;

namespace {

// Records uploads and log lines; waits for them with a deadline.
class Recorder : public ClientHandler {
 public:
  void OnDataUpload(const ProtocolDataUnit& p) override {
    std::lock_guard lk(mu_);
    uploads_.push_back(p);
    cv_.notify_all();
  }
  LineLogger Logger() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  bool WaitUploads(size_t n, std::chrono::milliseconds t = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return uploads_.size() >= n; });
  }
  // A log line holding the text, within the time.
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return HasLocked(text); });
  }
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu_);
    return HasLocked(text);
  }
  size_t Count(std::string_view text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<ProtocolDataUnit> Uploads() {
    std::lock_guard lk(mu_);
    return uploads_;
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  bool HasLocked(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProtocolDataUnit> uploads_;
  std::vector<std::string> lines_;
};

// A server on a free loopback port, served in a task of its own.
struct Served {
  Recorder rec;
  std::shared_ptr<Server> server;
  std::jthread task;

  explicit Served(ServerOptions o = {}, bool handler = true) {
    o.Logger = rec.Logger();
    auto s = Server::NewServer("127.0.0.1", 0, handler ? &rec : nullptr, std::move(o));
    if (!s) throw std::runtime_error(s.error().What());
    server = *s;
    task = std::jthread([srv = server] { (void)srv->Serve(); });
  }
  ~Served() {
    server->Stop();
  }
  int Port() const { return server->Port(); }
};

SessionOptions Fast() {
  SessionOptions o;
  o.Timeout = 150ms;
  o.Retry = 2;
  return o;
}

}  // namespace

TEST(Hj212Server, AcknowledgesByteExactAndHandsUploadsOn) {
  Served s;
  Peer peer(s.Port());
  ASSERT_TRUE(peer.Connected());
  peer.Send(Packet("QN=Q1;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&DataTime=20240102030405;a01-Rtd=1.5&&"));
  EXPECT_EQ(peer.Line(), "##0044QN=Q1;ST=91;CN=9014;PW=;MN=M1;Flag=0;CP=&&&&FD81\r\n");
  ASSERT_TRUE(s.rec.WaitUploads(1));
  auto up = s.rec.Uploads()[0];
  EXPECT_EQ(up.MN, "M1");
  EXPECT_EQ(up.CN, "2011");
  EXPECT_EQ(up.CP.ToMap().at("a01-Rtd"), "1.5");

  // 2021 reaches the handler too, without an acknowledgement when Flag asks for none; a line
  // without CR and a last line without LF at end of input are read.
  std::string no_cr = Packet("QN=Q2;ST=32;CN=2021;PW=;MN=M1;Flag=4;CP=&&a=1&&");
  no_cr.erase(no_cr.size() - 2, 1);
  peer.Send(no_cr);
  // A packet of a code the platform does not serve (minute data) is acknowledged only.
  peer.Send(Packet("QN=Q3;ST=32;CN=2051;PW=;MN=M1;Flag=1;CP=&&a=2&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=Q3;ST=91;CN=9014"), std::string::npos) << *ack;
  std::string last = Packet("QN=Q4;ST=32;CN=2011;PW=;MN=M1;Flag=0;CP=&&a=3&&");
  last.resize(last.size() - 2);
  peer.Send(last);
  peer.ShutdownWrite();
  ASSERT_TRUE(s.rec.WaitUploads(3)) << s.rec.Log();
  auto ups = s.rec.Uploads();
  EXPECT_EQ(ups[1].QN, "Q2");
  EXPECT_EQ(ups[2].QN, "Q4");
  EXPECT_EQ(peer.Line(300ms), std::nullopt);  // nothing acknowledged Q2 or Q4
}

TEST(Hj212Server, Version2017SendsItsFlags) {
  ServerOptions o;
  o.Session = Fast();
  o.Session.Version = "2017";
  Served s(o);
  Peer peer(s.Port());
  peer.Send(Packet("QN=Q1;ST=32;CN=2011;PW=;MN=M1;Flag=5;CP=&&a=1&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find(";Flag=4;CP=&&&&"), std::string::npos) << *ack;
  peer.Send(Packet("QN=Q2;ST=32;CN=1013;PW=;MN=M1;Flag=4;CP=&&&&"));
  auto req = peer.Line();
  ASSERT_TRUE(req);
  EXPECT_NE(req->find(";CN=1012;PW=;MN=M1;Flag=5;CP=&&SystemTime="), std::string::npos) << *req;
}

TEST(Hj212Server, BadLinesAreDroppedAndTheSessionGoesOn) {
  Served s;
  Peer peer(s.Port());
  // Its CRC is C481: sent as "c481" it fails the check.
  std::string lower = Packet("QN=Q4;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=1&&");
  ASSERT_EQ(lower.substr(lower.size() - 6, 4), "C481");
  lower.replace(lower.size() - 6, 4, "c481");
  const std::string crc = "c481";
  peer.Send(lower);
  peer.Send("\r\n");
  peer.Send(Packet("QN=Q2;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=1;&&"));  // decodes badly
  peer.Send(Packet("QN=Q3;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=2&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=Q3;"), std::string::npos) << *ack;
  ASSERT_TRUE(s.rec.WaitUploads(1));
  EXPECT_EQ(s.rec.Uploads().size(), 1u);
  EXPECT_EQ(s.rec.Uploads()[0].QN, "Q3");
  EXPECT_TRUE(s.rec.Logged("verify error: response crc '" + crc + "' does not match expected")) << s.rec.Log();
  EXPECT_TRUE(s.rec.Logged("decode error: invalid CP segment")) << s.rec.Log();
  EXPECT_EQ(s.rec.Count("verify error:"), 2u) << s.rec.Log();  // the empty line too
}

TEST(Hj212Server, TimeRequestIsAnsweredWhileTheReadingGoesOn) {
  ServerOptions o;
  o.Session = Fast();
  o.Session.Timeout = 400ms;
  Served s(o);
  Peer peer(s.Port());
  peer.Send(Packet("QN=T1;ST=32;CN=1013;PW=pw1;MN=M1;Flag=1;CP=&&&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=T1;ST=91;CN=9014;PW=pw1;MN=M1;Flag=0"), std::string::npos) << *ack;
  auto req = peer.Line();
  ASSERT_TRUE(req);
  std::smatch m;
  const std::string text = *req;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(##(\d{4})QN=(\d{17});ST=32;CN=1012;PW=pw1;MN=M1;Flag=1;CP=&&SystemTime=(\d{14})&&[0-9A-F]{4}\r\n)")))
      << text;
  ASSERT_TRUE(verify(text.substr(0, text.size() - 2)));
  const std::string qn = m[2];
  // The gateway's clock, to the second.
  const auto now = Time::Now().Format("%Y%m%d%H%M%S");
  EXPECT_LE(std::abs(std::stoll(m[3].str()) - std::stoll(now)), 2) << m[3] << " vs " << now;

  // While the reply waits for its answers, an upload is still acknowledged and handed on.
  peer.Send(Packet("QN=U1;ST=32;CN=2011;PW=pw1;MN=M1;Flag=1;CP=&&a=1&&"));
  ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=U1;ST=91;CN=9014"), std::string::npos) << *ack;
  ASSERT_TRUE(s.rec.WaitUploads(1));

  peer.Send(Packet("QN=" + qn + ";ST=91;CN=9011;PW=pw1;MN=M1;Flag=0;CP=&&QnRtn=1&&"));
  peer.Send(Packet("QN=" + qn + ";ST=91;CN=9012;PW=pw1;MN=M1;Flag=0;CP=&&ExeRtn=1&&"));
  // No resend and no error once answered.
  EXPECT_EQ(peer.Line(1200ms), std::nullopt);
  EXPECT_FALSE(s.rec.Logged("response error")) << s.rec.Log();
  EXPECT_FALSE(s.rec.Logged("pw1")) << s.rec.Log();
  EXPECT_TRUE(s.rec.Logged("CN=1012;PW=******;MN=M1")) << s.rec.Log();
}

TEST(Hj212Server, UnansweredTimeReplyIsSentAgainThenTimesOut) {
  ServerOptions o;
  o.Session = Fast();  // Retry 2, Timeout 150 ms
  Served s(o);
  Peer peer(s.Port());
  peer.Send(Packet("QN=T1;ST=32;CN=1013;PW=;MN=M1;Flag=0;CP=&&&&"));
  std::vector<std::string> sent;
  while (auto l = peer.Line(600ms)) sent.push_back(*l);
  // Retry + 1 attempts, each ending in a resend: the first send and three more.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& l : sent) EXPECT_EQ(l, sent[0]);
  ASSERT_TRUE(s.rec.WaitLog("response error: timeout")) << s.rec.Log();
}

TEST(Hj212Server, RefusedAnswerAndStrayAnswers) {
  ServerOptions o;
  o.Session = Fast();
  Served s(o);
  Peer peer(s.Port());
  // An answer for no pending request is only acknowledged.
  peer.Send(Packet("QN=X1;ST=91;CN=9011;PW=;MN=M1;Flag=1;CP=&&QnRtn=1&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=X1;ST=91;CN=9014"), std::string::npos);
  peer.Send(Packet("QN=T1;ST=32;CN=1013;PW=;MN=M1;Flag=0;CP=&&&&"));
  auto req = peer.Line();
  ASSERT_TRUE(req);
  const std::string qn = req->substr(req->find("QN=") + 3, 17);
  // A 9011 without QnRtn is an error; a second value while one waits unread does not stop the
  // reading; QnRtn 2 ends the request.
  peer.Send(Packet("QN=" + qn + ";ST=91;CN=9011;PW=;MN=M1;Flag=0;CP=&&Other=1&&"));
  peer.Send(Packet("QN=" + qn + ";ST=91;CN=9011;PW=;MN=M1;Flag=0;CP=&&QnRtn=2&&") +
            Packet("QN=" + qn + ";ST=91;CN=9011;PW=;MN=M1;Flag=0;CP=&&QnRtn=1&&"));
  ASSERT_TRUE(s.rec.WaitLog("response error: QnRtn Error 2")) << s.rec.Log();
  EXPECT_TRUE(s.rec.Logged("response error: invalid response: QnRtn code not found")) << s.rec.Log();
  peer.Send(Packet("QN=U1;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=1&&"));
  ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("QN=U1;"), std::string::npos) << *ack;

  // ExeRtn other than 1 ends the request with its code.
  peer.Send(Packet("QN=T2;ST=32;CN=1013;PW=;MN=M1;Flag=0;CP=&&&&"));
  req = peer.Line();
  ASSERT_TRUE(req);
  const std::string qn2 = req->substr(req->find("QN=") + 3, 17);
  peer.Send(Packet("QN=" + qn2 + ";ST=91;CN=9011;PW=;MN=M1;Flag=0;CP=&&QnRtn=1&&"));
  peer.Send(Packet("QN=" + qn2 + ";ST=91;CN=9012;PW=;MN=M1;Flag=0;CP=&&ExeRtn=3&&"));
  ASSERT_TRUE(s.rec.WaitLog("response error: ExeRtn Error 3")) << s.rec.Log();
}

TEST(Hj212Server, IdleSessionsCloseAndLinesKeepThemOpen) {
  ServerOptions o;
  o.Session = Fast();
  o.Session.IdleTimeout = 300ms;
  Served s(o);
  Peer busy(s.Port());
  Peer quiet(s.Port());
  ASSERT_TRUE(busy.Connected() && quiet.Connected());
  // A line every 100 ms keeps the busy session past three idle times.
  for (int i = 0; i < 10; ++i) {
    busy.Send(Packet("QN=K;ST=32;CN=2011;PW=;MN=M1;Flag=0;CP=&&a=1&&"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(quiet.ClosedWithin(100ms));
  EXPECT_FALSE(busy.ClosedWithin(50ms));
  EXPECT_TRUE(busy.ClosedWithin(1s));
  EXPECT_TRUE(s.rec.WaitLog("closing connection due to idle timeout: 300ms")) << s.rec.Log();
  EXPECT_EQ(s.rec.Uploads().size(), 10u);
  // Closed sessions leave the count.
  for (int i = 0; i < 50 && s.server->Sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->Sessions(), 0u);
}

TEST(Hj212Server, StopClosesListenerAndOpenSessions) {
  Served s;
  Peer a(s.Port());
  Peer b(s.Port());
  a.Send(Packet("QN=Q1;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=1&&"));
  ASSERT_TRUE(a.Line());
  for (int i = 0; i < 100 && s.server->Sessions() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.server->Sessions(), 2u);
  ASSERT_TRUE(s.server->Running());
  s.server->Stop();
  EXPECT_TRUE(a.ClosedWithin(2s));
  EXPECT_TRUE(b.ClosedWithin(2s));
  s.task.join();  // Serve returned
  EXPECT_FALSE(s.server->Running());
  Peer late(s.Port());
  EXPECT_FALSE(late.Connected());
}

TEST(Hj212Server, StopBeforeServeAndListenErrors) {
  auto first = Server::NewServer("127.0.0.1", 0, nullptr);
  ASSERT_TRUE(first);
  auto busy = Server::NewServer("127.0.0.1", (*first)->Port(), nullptr);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().What().find(fmt::format("listen tcp 127.0.0.1:{}", (*first)->Port())), std::string::npos)
      << busy.error().What();
  EXPECT_FALSE(Server::NewServer("not an address", 1, nullptr));
  (*first)->Stop();
  EXPECT_TRUE((*first)->Serve());  // returns at once
}

TEST(Hj212Server, SessionsBeyondTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.MaxSessions = 2;
  Served s(o);
  Peer a(s.Port()), b(s.Port());
  for (int i = 0; i < 100 && s.server->Sessions() < 2; ++i) std::this_thread::sleep_for(10ms);
  Peer c(s.Port());
  EXPECT_TRUE(c.ClosedWithin(1s));
  EXPECT_TRUE(s.rec.WaitLog("too many sessions (2)")) << s.rec.Log();
  a.Send(Packet("QN=Q1;ST=32;CN=2011;PW=;MN=M1;Flag=1;CP=&&a=1&&"));
  EXPECT_TRUE(a.Line());
  EXPECT_FALSE(b.ClosedWithin(100ms));
}

TEST(Hj212Server, OverlongLineEndsTheReading) {
  ServerOptions o;
  o.Session = Fast();
  o.Session.IdleTimeout = 0ms;
  Served s(o);
  Peer peer(s.Port());
  peer.Send(std::string(70 * 1024, 'x'));
  ASSERT_TRUE(s.rec.WaitLog("scan new line error: token too long")) << s.rec.Log();
  // A line of exactly 64 KiB with its line end is still read (and fails only its check).
  Peer edge(s.Port());
  std::string line(64 * 1024 - 2, 'y');
  edge.Send(line + "\r\n");
  ASSERT_TRUE(s.rec.WaitLog("verify error: response crc 'yyyy'")) << s.rec.Log().substr(0, 2000);
}

TEST(Hj212Server, PasswordsNeverReachTheTrace) {
  Served s;
  Peer peer(s.Port());
  peer.Send(Packet("QN=Q1;ST=32;CN=2011;PW=hunter2;MN=M1;Flag=1;CP=&&a=1&&"));
  auto ack = peer.Line();
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->find("PW=hunter2"), std::string::npos);  // the logger's own password comes back
  ASSERT_TRUE(s.rec.WaitLog("send ##"));
  EXPECT_TRUE(s.rec.Logged("recv ##"));
  EXPECT_FALSE(s.rec.Logged("hunter2")) << s.rec.Log();
}
