/*
 * Runs the controlling side of a connection as a loop that connects, serves the connection until
 * it ends, and connects again. While connected, the receive task cuts the byte stream into APDUs
 * for Run, which alone keeps the sequence numbers and timers; accepted I-frames go on to the
 * handler task, and outgoing frames go through sendRaw_ to the send task. Send only queues an
 * ASDU, and Run frames it once the station is active and the send window has room. Any task that
 * fails stops the shared stop source, after which Run closes the connection and joins the others.
 */
#include "protocol/iec104/cs104/client.h"

#include <random>

#include "protocol/iec104/cs104/stream.h"

namespace corvane::protocol::iec104::cs104 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);
// Stands for a timer that is not running: now minus such a time is negative and never reaches t1.
// In nanoseconds it is about 3.15e18, below the signed 64-bit limit of about 9.22e18.
constexpr auto kNeverAhead = std::chrono::hours(24 * 36500);

// The STARTDT and STOPDT times are kept as raw clock counts so that they fit in atomics; this
// turns one back into a time point.
Clock::time_point FromRep(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

// Picks plain TCP or TLS by scheme. TLS without a configuration passes a null pointer, and an
// unlisted scheme fails before any dialling.
Result<std::shared_ptr<net::Conn>> OpenConnection(const ServerURL& u, const std::optional<TLSConfig>& tls,
                                                  Duration t0) {
  auto deadline = net::DeadlineAfter(t0);
  if (u.Scheme == "tcp") return DialTCP(u.Host, u.Port, deadline);
  if (u.Scheme == "ssl" || u.Scheme == "tls" || u.Scheme == "tcps") {
    return DialTLS(u.Host, u.Port, tls ? &*tls : nullptr, deadline);
  }
  return Fail("Unknown protocol");
}

}  // namespace

// This error and the two below are built once, on first use, and then shared; initialising a
// function-local static is thread-safe.
const corvane::Error& ErrUseClosedConnection() {
  static const corvane::Error e = corvane::Error("use of closed connection").WithCode(std::string(kCodeUseClosedConnection));
  return e;
}
const corvane::Error& ErrNotActive() {
  static const corvane::Error e = corvane::Error("server is not active").WithCode(std::string(kCodeNotActive));
  return e;
}
const corvane::Error& ErrBufferFull() {
  static const corvane::Error e = corvane::Error("buffer is full").WithCode(std::string(kCodeBufferFull));
  return e;
}

// Queue sizes grow with the protocol windows: with w = 8, rcvASDU_ is given 128 and rcvRaw_ 256.
// The callbacks start as empty functions, so Run can call them without a test.
Client::Client(std::shared_ptr<ClientHandlerInterface> handler, const ClientOption& option)
    : clog::Clog(clog::NewLogger("cs104 client => ")),
      option_(option),
      handler_(std::move(handler)),
      rcvASDU_(size_t{16} * option.config.RecvUnAckLimitW),
      sendASDU_(size_t{16} * option.config.SendUnAckLimitK, &wake_),
      rcvRaw_(size_t{32} * option.config.RecvUnAckLimitW, &wake_),
      sendRaw_(size_t{32} * option.config.SendUnAckLimitK),
      onConnect_([](Client&) {}),
      onConnectionLost_([](Client&) {}) {}

Client::~Client() {
  (void)Close();
  std::jthread loop;
  {
    // The loop is moved out under the lock but joined after its release. Run and Running take
    // rwMux_ exclusively on their way out, so joining while holding it would deadlock.
    std::unique_lock lk(rwMux_);
    loop = std::move(loop_);
  }
  // jthread joins here.
}

// Run copies this callback once at the start of a connection, so one set later is first used on
// the next connection.
Client& Client::SetOnConnectHandler(Callback f) {
  if (f) {
    std::lock_guard lk(cb_mu_);
    onConnect_ = std::move(f);
  }
  return *this;
}

Client& Client::SetConnectionLostHandler(Callback f) {
  if (f) {
    std::lock_guard lk(cb_mu_);
    onConnectionLost_ = std::move(f);
  }
  return *this;
}

Result<> Client::Start() {
  if (!option_.server) return Fail("empty remote server");
  std::jthread old;
  {
    std::unique_lock lk(rwMux_);
    // StatusInitial means that no loop is running; a loop that is connecting or pausing between
    // attempts shows StatusDisconnected.
    if (status_ != StatusInitial) return {};
    status_ = StatusDisconnected;
    // A loop that ended left its task to be joined; the new loop's stop source exists before
    // Start returns, so a Close right after always reaches it.
    old = std::move(loop_);
    loop_ = std::jthread([this](std::stop_token st) { Running(st); });
  }
  return {};
}

Result<> Client::Close() {
  std::shared_lock lk(rwMux_);
  // Only requests the stop. The request reaches the connection in service through the stop
  // callback in Run, and the pauses in Running through their token.
  if (loop_.joinable()) loop_.request_stop();
  return {};
}

bool Client::IsConnected() const { return Status() == StatusConnected; }

uint32_t Client::Status() const {
  std::shared_lock lk(rwMux_);
  return status_;
}

std::shared_ptr<net::Conn> Client::UnderlyingConn() const {
  std::shared_lock lk(rwMux_);
  return conn_;
}

// Encodes in the caller's thread and never waits for room. Handlers may call this, and a handler
// waiting here could block everything: Run would in turn wait on a full rcvASDU_ and no longer
// empty sendASDU_.
Result<> Client::Send(asdu::ASDU& a) {
  if (!IsConnected()) return Fail(ErrUseClosedConnection());
  if (is_active_.load() == 0) return Fail(ErrNotActive());
  auto data = a.MarshalBinary();
  if (!data) return Fail(data.error());
  if (!sendASDU_.TryPush(std::vector<uint8_t>(data->begin(), data->end()))) return Fail(ErrBufferFull());
  return {};
}

void Client::SendStartDt() {
  // The time is stored before the frame is queued. In the other order a quick confirmation could
  // clear the timer first, and the late store would start it again and end the connection after
  // t1.
  startDtActiveSendSince_.store(Clock::now().time_since_epoch().count());
  SendUFrame(UStartDtActive);
}

void Client::SendStopDt() {
  stopDtActiveSendSince_.store(Clock::now().time_since_epoch().count());
  SendUFrame(UStopDtActive);
}

// This and the following commands pass the client itself as the asdu::Connect, whose Params and
// Send it implements, and return the builder's result.
Result<> Client::InterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca,
                                  asdu::QualifierOfInterrogation qoi) {
  return asdu::InterrogationCmd(*this, coa, ca, qoi);
}
Result<> Client::CounterInterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca,
                                         asdu::QualifierCountCall qcc) {
  return asdu::CounterInterrogationCmd(*this, coa, ca, qcc);
}
Result<> Client::ReadCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::InfoObjAddr ioa) {
  return asdu::ReadCmd(*this, coa, ca, ioa);
}
Result<> Client::ClockSynchronizationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, const Time& t) {
  return asdu::ClockSynchronizationCmd(*this, coa, ca, t);
}
Result<> Client::ResetProcessCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca,
                                 asdu::QualifierOfResetProcessCmd qrp) {
  return asdu::ResetProcessCmd(*this, coa, ca, qrp);
}
Result<> Client::DelayAcquireCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, uint16_t msec) {
  return asdu::DelayAcquireCommand(*this, coa, ca, msec);
}
Result<> Client::TestCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca) {
  return asdu::TestCommand(*this, coa, ca);
}

void Client::Pause(Clock::duration d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is always false, so a spurious wakeup does not shorten the pause; only the
  // timeout or the stop token ends it.
  cv.wait_for(lk, st, d, [] { return false; });
}

void Client::Running(std::stop_token st) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, 499);
  const auto& server = *option_.server;
  while (!st.stop_requested()) {
    Debug("connecting server {}", server.Text);
    // The attempt is not given the stop token, so a Close during it takes effect only after it
    // returns.
    auto conn = OpenConnection(server, option_.TLSConfig, option_.config.ConnectTimeout0);
    if (!conn) {
      Error("connect failed, {}", conn.error().What());
      // autoReconnect is consulted only after a failed attempt. When an established connection
      // ends, the loop tries again in either case.
      if (!option_.autoReconnect) break;
      // Unlike a plain sleep, the pause ends at once when the client is closed, so nothing
      // outlives a stopped channel.
      Pause(option_.reconnectInterval, st);
      continue;
    }
    Debug("connect success");
    Run(*conn, st);
    Debug("disconnected server {}", server.Text);
    if (st.stop_requested()) break;
    // The pause is 500 to 999 ms, drawn anew each time, so clients that lost the same station do
    // not all return at once.
    Pause(std::chrono::milliseconds(500 + jitter(rng)), st);
  }
  std::unique_lock lk(rwMux_);
  status_ = StatusInitial;
}

// Numbering starts from 0 on each connection, and whatever was queued or unacknowledged on the
// last one is dropped, not sent again. Run calls this before it sets StatusConnected, while Send
// and PushRaw still turn frames away.
void Client::CleanUp() {
  seqNoSend_ = ackNoSend_ = seqNoRcv_ = ackNoRcv_ = 0;
  pending_.clear();
  rcvASDU_.Clear();
  sendASDU_.Clear();
  rcvRaw_.Clear();
  sendRaw_.Clear();
}

void Client::Run(std::shared_ptr<net::Conn> conn, std::stop_token loop_st) {
  Debug("run started!");
  CleanUp();
  std::stop_source conn_stop;
  // If the loop was already told to stop, the callback runs right here in the constructor, so a
  // Close during connecting still ends this connection.
  std::stop_callback child(loop_st, [&conn_stop] { conn_stop.request_stop(); });
  {
    std::unique_lock lk(rwMux_);
    status_ = StatusConnected;
    conn_ = conn;
    conn_token_ = conn_stop.get_token();
  }
  // The receive and send tasks get the stop source because a failure in either must end the
  // connection; copies of a source share one state. The handler task only needs the token.
  std::jthread recv([this, conn, conn_stop] { RecvLoop(conn, conn_stop); });
  std::jthread send([this, conn, conn_stop] { SendLoop(conn, conn_stop); });
  std::jthread handle([this, st = conn_stop.get_token()] { HandlerLoop(st); });
  const std::stop_token st = conn_stop.get_token();

  const auto& cfg = option_.config;
  const auto start = Clock::now();
  const auto never = start + kNeverAhead;
  // Clears times left by an earlier connection. This must precede the connect callback, which may
  // call SendStartDt and would have its fresh time overwritten.
  startDtActiveSendSince_.store(never.time_since_epoch().count());
  stopDtActiveSendSince_.store(never.time_since_epoch().count());
  auto testSince = never;    // TESTFR act awaiting its confirmation
  auto receiptTime = never;  // oldest received I-frame not yet acknowledged
  auto idleTime = start;     // last frame received, or I-frame or TESTFR act sent
  auto nextTick = start + kTick;

  Callback on_connect;
  {
    std::lock_guard lk(cb_mu_);
    on_connect = onConnect_;
  }
  // Called without cb_mu_, so the callback may set handlers. It runs in this task: no frame is
  // processed until it returns, so it must not wait for the STARTDT confirmation.
  on_connect(*this);

  for (;;) {
    // The window is counted modulo 32768: with k = 12, ackNoSend_ 32760 and seqNoSend_ 4, the
    // count is 4 + 32768 - 32760 = 12 and sending pauses until an acknowledgement arrives.
    const bool can_send = is_active_.load() == 1 && SeqNoCount(ackNoSend_, seqNoSend_) < cfg.SendUnAckLimitK;
    if (can_send) {
      if (st.stop_requested()) break;
      if (auto a = sendASDU_.TryPop()) {
        if (!SendIFrame(std::move(*a), st)) break;
        idleTime = Clock::now();
        continue;
      }
    }
    // Taken before the queues are tested, so that a push between the test and the wait is not
    // missed.
    const uint64_t seen = wake_.Seen();
    auto now = Clock::now();
    // sendASDU_ counts as work only while sending is allowed; otherwise queued ASDUs behind a full
    // window would keep this loop spinning without a wait.
    if (now < nextTick && rcvRaw_.Empty() && !(can_send && !sendASDU_.Empty())) {
      wake_.WaitUntil(seen, nextTick, st);
      now = Clock::now();
    }
    if (st.stop_requested()) break;

    if (now >= nextTick) {
      // Supervision, at most 100 ms late; ticks missed while busy are not replayed.
      nextTick += kTick;
      if (nextTick <= now) nextTick = now + kTick;
      const auto t1 = cfg.SendUnAckTimeout1;
      if (now - testSince >= t1 || now - FromRep(startDtActiveSendSince_.load()) >= t1 ||
          now - FromRep(stopDtActiveSendSince_.load()) >= t1) {
        Error("test frame alive confirm timeout t₁");
        break;
      }
      // Entries are in sending order, so the front one has waited longest and checking it is
      // enough.
      if (ackNoSend_ != seqNoSend_ && !pending_.empty() && now - pending_.front().sendTime >= t1) {
        Error("fatal transmission timeout t₁");
        break;
      }
      // Received I-frames are acknowledged once the oldest has waited t2, or sooner when the line
      // has been quiet for one tick. An I-frame sent meanwhile carries the acknowledgement itself
      // and makes the two numbers equal.
      if (ackNoRcv_ != seqNoRcv_ && (now - receiptTime >= cfg.RecvUnAckTimeout2 || now - idleTime >= kTick)) {
        SendSFrame(seqNoRcv_);
        ackNoRcv_ = seqNoRcv_;
      }
      if (now - idleTime >= cfg.IdleTimeout3) {
        SendUFrame(UTestFrActive);
        testSince = now;
        // Restarts the idle time, or a further TESTFR would go out on every tick until a frame
        // came in.
        idleTime = now;
      }
      continue;
    }

    auto apdu = rcvRaw_.TryPop();
    if (!apdu) continue;
    idleTime = now;
    auto parsed = Parse(*apdu);
    if (!parsed) continue;  // the receive task passes only whole APDUs of 6 octets or more
    // A return inside the visitor leaves only the lambda, so this flag carries the decision to end
    // the connection out to the loop.
    bool end = false;
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, UAPCI>) {
            if (DebugLogOn()) Debug("RX uFrame {}", String(parsed->apci));
            switch (f.Function) {
              case UStartDtConfirm:
                is_active_.store(1);
                startDtActiveSendSince_.store(never.time_since_epoch().count());
                break;
              case UStopDtConfirm:
                is_active_.store(0);
                stopDtActiveSendSince_.store(never.time_since_epoch().count());
                break;
              case UTestFrActive: SendUFrame(UTestFrConfirm); break;
              case UTestFrConfirm: testSince = never; break;
              default: Error("illegal U-Frame functions[0x{:02x}] ignored", f.Function); break;
            }
          } else if constexpr (std::is_same_v<F, SAPCI>) {
            if (DebugLogOn()) Debug("RX sFrame {}", String(parsed->apci));
            if (!UpdateAckNoOut(f.RcvSN)) {
              Error("fatal incoming acknowledge either earlier than previous or later than sendTime");
              end = true;
            }
          } else {
            if (DebugLogOn()) Debug("RX iFrame {}", String(parsed->apci));
            // The frame is dropped before its numbers are looked at, so seqNoRcv_ stays as it was
            // and the connection goes on.
            if (is_active_.load() == 0) {
              Warn("station not active");
              return;
            }
            // The send number must be exactly the expected one. A gap or a repeat ends the
            // connection, with the same log text as a bad acknowledgement.
            if (!UpdateAckNoOut(f.RcvSN) || f.SendSN != seqNoRcv_) {
              Error("fatal incoming acknowledge either earlier than previous or later than sendTime");
              end = true;
              return;
            }
            // Waits while the handler task is behind, which also holds up the timers in this loop.
            // The APDU is moved away here, but f refers to the separately decoded control field
            // and stays valid.
            if (!rcvASDU_.Push(std::move(*apdu), st)) {
              end = true;
              return;
            }
            // Tested before seqNoRcv_ advances: equal numbers mean nothing was waiting, so this
            // frame is the oldest and starts t2.
            if (ackNoRcv_ == seqNoRcv_) receiptTime = now;
            seqNoRcv_ = static_cast<uint16_t>((seqNoRcv_ + 1) % SeqModulo);
            if (SeqNoCount(ackNoRcv_, seqNoRcv_) >= cfg.RecvUnAckLimitW) {
              SendSFrame(seqNoRcv_);
              ackNoRcv_ = seqNoRcv_;
            }
          }
        },
        parsed->apci);
    if (end) break;
  }

  // From here on the client first refuses new work: Send sees the inactive state, and PushRaw sees
  // the changed status. Then the connection is closed, because the receive task reads with neither
  // a deadline nor the stop token and could not be joined otherwise.
  is_active_.store(0);
  {
    std::unique_lock lk(rwMux_);
    status_ = StatusDisconnected;
  }
  (void)conn->Close();
  conn_stop.request_stop();
  recv.join();
  send.join();
  // Waits for a handler operation still in progress, so one that does not return holds up the
  // reconnection and the destructor.
  handle.join();
  {
    std::unique_lock lk(rwMux_);
    conn_.reset();
    conn_token_ = std::stop_token();
  }
  Callback on_lost;
  {
    std::lock_guard lk(cb_mu_);
    on_lost = onConnectionLost_;
  }
  // Runs after every connection, including one ended by Close, and only when the three tasks have
  // finished.
  on_lost(*this);
  Debug("run stopped!");
}

// Returns false only when the push was given up because the connection is ending; an ASDU that
// cannot be framed is dropped and counts as success.
bool Client::SendIFrame(std::vector<uint8_t> asdu, std::stop_token st) {
  if (asdu.size() > ASDUSizeMax) return true;  // cannot be framed: dropped
  auto frame = NewIFrame(seqNoSend_, seqNoRcv_, asdu);
  if (!frame) return true;
  // The I-frame carries seqNoRcv_, so it acknowledges everything received so far and no S-frame is
  // needed for it.
  ackNoRcv_ = seqNoRcv_;
  pending_.push_back(Pending{seqNoSend_, Clock::now()});
  if (DebugLogOn()) Debug("TX iFrame {}", String(APCI(IAPCI{seqNoSend_, seqNoRcv_})));
  seqNoSend_ = static_cast<uint16_t>((seqNoSend_ + 1) % SeqModulo);
  return sendRaw_.Push(std::move(*frame), st);
}

// Does not touch ackNoRcv_; the caller updates it after the call.
void Client::SendSFrame(uint16_t rcv_sn) {
  if (DebugLogOn()) Debug("TX sFrame {}", String(APCI(SAPCI{rcv_sn})));
  auto f = NewSFrame(rcv_sn);
  PushRaw(std::vector<uint8_t>(f.begin(), f.end()));
}

void Client::SendUFrame(uint8_t function) {
  if (DebugLogOn()) Debug("TX uFrame {}", String(APCI(UAPCI{function})));
  auto f = NewUFrame(function);
  PushRaw(std::vector<uint8_t>(f.begin(), f.end()));
}

void Client::PushRaw(std::vector<uint8_t> frame) {
  std::stop_token st;
  {
    std::shared_lock lk(rwMux_);
    // Without a connection there is nothing to send on; the next one starts with empty queues.
    if (status_ != StatusConnected) return;
    // The token is copied so that rwMux_ is free before the push, which may wait; Run needs the
    // lock exclusively to shut the connection down.
    st = conn_token_;
  }
  // Waits while full, but never past the end of the connection.
  sendRaw_.Push(std::move(frame), st);
}

// Accepts an acknowledgement only between ackNoSend_ and seqNoSend_. With 5 and 8, three frames
// are open: 7 leaves one open and is accepted, while 4 would leave four and 9 would leave 32767,
// so both are refused.
bool Client::UpdateAckNoOut(uint16_t ack) {
  if (ack == ackNoSend_) return true;
  if (SeqNoCount(ackNoSend_, seqNoSend_) < SeqNoCount(ack, seqNoSend_)) return false;
  // An acknowledgement names the next number expected, so the last frame it covers is one lower: 7
  // covers up to 6, and 0 wraps to 32767. That entry and all before it are removed.
  const uint16_t last = static_cast<uint16_t>((ack + SeqModulo - 1) % SeqModulo);
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].seq == last) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(i) + 1);
      break;
    }
  }
  ackNoSend_ = ack;
  return true;
}

void Client::RecvLoop(std::shared_ptr<net::Conn> conn, std::stop_source conn_stop) {
  Debug("recvLoop started");
  // Reads in chunks and cuts APDUs out of them; each APDU gets its own buffer.
  std::vector<uint8_t> buf(4096);
  size_t have = 0, pos = 0;
  for (;;) {
    // Hunt for a valid start: 0x68 followed by a length in [4, 253]; two octets dropped otherwise.
    while (have - pos >= 2) {
      uint8_t l = buf[pos + 1];
      if (buf[pos] != StartFrame || l < APCICtlFieldSize || l > APDUFieldSizeMax) {
        pos += 2;
        continue;
      }
      // The APDU is not complete yet. It stays in the buffer until a later read brings the rest.
      if (have - pos < size_t{2} + l) break;
      std::vector<uint8_t> apdu(buf.begin() + static_cast<ptrdiff_t>(pos),
                                buf.begin() + static_cast<ptrdiff_t>(pos + 2 + l));
      pos += 2 + l;
      if (DebugLogOn()) Debug("RX Raw[{}]", net::HexSpaced(apdu));
      if (!rcvRaw_.Push(std::move(apdu), conn_stop.get_token())) goto done;
    }
    // Moves the remainder to the front. It is at most 254 octets, one short of the longest APDU,
    // so the next read always has room in the 4096-octet buffer.
    if (pos > 0) {
      std::copy(buf.begin() + static_cast<ptrdiff_t>(pos), buf.begin() + static_cast<ptrdiff_t>(have), buf.begin());
      have -= pos;
      pos = 0;
    }
    auto n = conn->ReadSome(std::span<uint8_t>(buf.data() + have, buf.size() - have), net::kNoDeadline);
    if (!n) {
      // An end of stream between APDUs is logged as a close by the remote; with part of an APDU
      // left over, it is logged as a failed receive.
      if (have == 0 && n.error().Message().ends_with("EOF")) {
        Error("remote connect closed, {}", n.error().What());
      } else {
        Error("receive failed, {}", n.error().What());
      }
      break;
    }
    have += *n;
  }
done:
  conn_stop.request_stop();
  Debug("recvLoop stopped");
}

void Client::SendLoop(std::shared_ptr<net::Conn> conn, std::stop_source conn_stop) {
  Debug("sendLoop started");
  auto st = conn_stop.get_token();
  for (;;) {
    // I-, S- and U-frames all leave through this queue and this one task, so they are written
    // whole and in the order queued.
    auto apdu = sendRaw_.Pop(st);
    if (!apdu) break;
    if (DebugLogOn()) Debug("TX Raw[{}]", net::HexSpaced(*apdu));
    // A station that takes nothing for t1 is as dead as one that confirms nothing.
    if (auto r = conn->Write(*apdu, net::DeadlineAfter(option_.config.SendUnAckTimeout1)); !r) {
      Error("sendRaw failed, {}", r.error().What());
      break;
    }
  }
  conn_stop.request_stop();
  Debug("sendLoop stopped");
}

void Client::HandlerLoop(std::stop_token st) {
  Debug("handlerLoop started");
  for (;;) {
    auto apdu = rcvASDU_.Pop(st);
    if (!apdu) break;
    asdu::ASDU a(option_.params);
    // The offset is always valid, since Run queues only APDUs that Parse accepted, which have at
    // least 6 octets.
    auto body = std::span<const uint8_t>(*apdu).subspan(APCIFieldSize);
    if (auto r = a.UnmarshalBinary(body); !r) {
      Warn("asdu UnmarshalBinary failed,{}", r.error().What());
      // The I-frame has already been counted as received, so a body that cannot be decoded is only
      // logged and the connection stays up.
      continue;
    }
    if (auto r = Dispatch(a); !r) Warn("Falied handling I frame, error: {}", r.error().What());
  }
  Debug("handlerLoop stopped");
}

Result<> Client::Dispatch(asdu::ASDU& a) {
  if (DebugLogOn()) Debug("ASDU {}", asdu::String(static_cast<const asdu::Identifier&>(a)));
  // An exception leaving the handler task would terminate the process, so it is caught and logged
  // here. Success is then returned, and HandlerLoop does not log it a second time.
  try {
    switch (a.Type) {
      case asdu::C_IC_NA_1: return handler_->InterrogationHandler(*this, a);
      case asdu::C_CI_NA_1: return handler_->CounterInterrogationHandler(*this, a);
      case asdu::C_RD_NA_1: return handler_->ReadHandler(*this, a);
      case asdu::C_CS_NA_1: return handler_->ClockSyncHandler(*this, a);
      case asdu::C_TS_NA_1: return handler_->TestCommandHandler(*this, a);
      case asdu::C_RP_NA_1: return handler_->ResetProcessHandler(*this, a);
      case asdu::C_CD_NA_1: return handler_->DelayAcquisitionHandler(*this, a);
      default: return handler_->ASDUHandler(*this, a);
    }
  } catch (const std::exception& e) {
    Critical("client handler {}", e.what());
  } catch (...) {
    Critical("client handler {}", "unknown fault");
  }
  return {};
}

}  // namespace corvane::protocol::iec104::cs104
