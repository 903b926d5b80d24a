// The controlling station of IEC 60870-5-104: one TCP or TLS connection to one controlled
// station with the k/w windows, the t0-t3 supervision, STARTDT/STOPDT/TESTFR, reconnection, a
// handler for received ASDUs, and Send for the ASDUs the builders make.
//
// Tasks: Start runs a connection loop; each connection adds a receive, a send and a handler task.
// Callbacks run in the connection loop's task, handler operations in the handler task (they may
// call Send). The client must not be destroyed from one of its own callbacks or handlers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "net/link.h"
#include "protocol/iec104/asdu/asdu.h"
#include "protocol/iec104/clog/clog.h"
#include "protocol/iec104/cs104/apci.h"
#include "protocol/iec104/cs104/config.h"
#include "protocol/iec104/cs104/queue.h"

namespace corvane::protocol::iec104::cs104 {

// Errors of Send; compare with Error::Is(code).
inline constexpr std::string_view kCodeUseClosedConnection = "cs104.closed";
inline constexpr std::string_view kCodeNotActive = "cs104.not_active";
inline constexpr std::string_view kCodeBufferFull = "cs104.buffer_full";
const Error& ErrUseClosedConnection();  // "use of closed connection"
const Error& ErrNotActive();            // "server is not active"
const Error& ErrBufferFull();           // "buffer is full"

// Receiver of decoded ASDUs, by type identification (100-106), everything else to ASDUHandler.
class ClientHandlerInterface {
 public:
  virtual ~ClientHandlerInterface() = default;
  virtual Result<> ASDUHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> DelayAcquisitionHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> InterrogationHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> ReadHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> ResetProcessHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual Result<> TestCommandHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
};

// Connection status.
inline constexpr uint32_t StatusInitial = 0;
inline constexpr uint32_t StatusDisconnected = 1;
inline constexpr uint32_t StatusConnected = 2;

class Client final : public asdu::Connect, public clog::Clog {
 public:
  using Callback = std::function<void(Client&)>;

  // Copies the option; logging is off, with a standard-output provider ("cs104 client => ").
  Client(std::shared_ptr<ClientHandlerInterface> handler, const ClientOption& option);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An empty callback is ignored.
  Client& SetOnConnectHandler(Callback f);
  Client& SetConnectionLostHandler(Callback f);

  // Starts the connection loop; "empty remote server" without a server. A running loop is left
  // alone.
  Result<> Start();
  // Ends the connection loop (the connection in service first); does not wait.
  Result<> Close();
  bool IsConnected() const;
  uint32_t Status() const;
  bool IsActive() const { return is_active_.load() == 1; }

  const asdu::Params& Params() const override { return option_.params; }
  // Queues one ASDU: "use of closed connection" without a connection, "server is not active"
  // before STARTDT con, the encoding error, or "buffer is full". Success means queued.
  Result<> Send(asdu::ASDU& a) override;
  std::shared_ptr<net::Conn> UnderlyingConn() const override;

  void SendStartDt();
  void SendStopDt();

  Result<> InterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::QualifierOfInterrogation qoi);
  Result<> CounterInterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::QualifierCountCall qcc);
  Result<> ReadCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::InfoObjAddr ioa);
  Result<> ClockSynchronizationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, const Time& t);
  Result<> ResetProcessCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::QualifierOfResetProcessCmd qrp);
  Result<> DelayAcquireCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, uint16_t msec);
  Result<> TestCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    uint16_t seq;
    Clock::time_point sendTime;
  };

  void Running(std::stop_token st);
  void Run(std::shared_ptr<net::Conn> conn, std::stop_token loop_st);
  void RecvLoop(std::shared_ptr<net::Conn> conn, std::stop_source conn_stop);
  void SendLoop(std::shared_ptr<net::Conn> conn, std::stop_source conn_stop);
  void HandlerLoop(std::stop_token st);
  Result<> Dispatch(asdu::ASDU& a);
  void CleanUp();
  bool SendIFrame(std::vector<uint8_t> asdu, std::stop_token st);
  void SendSFrame(uint16_t rcv_sn);
  void SendUFrame(uint8_t function);
  void PushRaw(std::vector<uint8_t> frame);
  bool UpdateAckNoOut(uint16_t ack);
  // Pauses for d or until the loop is told to stop.
  static void Pause(Clock::duration d, std::stop_token st);

  ClientOption option_;
  std::shared_ptr<ClientHandlerInterface> handler_;

  detail::Signal wake_;  // rcvRaw and sendASDU pushes wake the connection run
  detail::Queue<std::vector<uint8_t>> rcvASDU_;  // whole APDUs; the ASDU starts at offset 6
  detail::Queue<std::vector<uint8_t>> sendASDU_;
  detail::Queue<std::vector<uint8_t>> rcvRaw_;
  detail::Queue<std::vector<uint8_t>> sendRaw_;

  // Owned by the connection run.
  uint16_t seqNoSend_ = 0;
  uint16_t ackNoSend_ = 0;
  uint16_t seqNoRcv_ = 0;
  uint16_t ackNoRcv_ = 0;
  std::vector<Pending> pending_;

  std::atomic<Clock::rep> startDtActiveSendSince_{0};
  std::atomic<Clock::rep> stopDtActiveSendSince_{0};

  mutable std::shared_mutex rwMux_;  // status_, conn_, loop_
  uint32_t status_ = StatusInitial;
  std::shared_ptr<net::Conn> conn_;
  std::stop_token conn_token_;
  std::jthread loop_;

  std::atomic<uint32_t> is_active_{0};
  std::mutex cb_mu_;
  Callback onConnect_;
  Callback onConnectionLost_;
};

}  // namespace corvane::protocol::iec104::cs104
