// TCP connections, client links and a listener, with deadlines on every connect, read, write
// and accept. Asio stays inside tcp.cpp.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "net/link.h"

namespace corvane::net {

// Splits "host:port" (IPv6 hosts in brackets: "[::1]:502").
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

class TcpConn final : public Conn {
 public:
  // Dials "host:port"; fails with a time-out error past the deadline.
  static Result<std::shared_ptr<TcpConn>> Dial(std::string_view address, Deadline d);
  ~TcpConn() override;

  Result<size_t> ReadSome(std::span<uint8_t> buf, Deadline d) override;
  IoFailure TryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) override;
  Result<> Write(std::span<const uint8_t> data, Deadline d) override;
  Result<> Close() override;
  bool IsOpen() const override;
  std::string LocalAddress() const override;
  std::string RemoteAddress() const override;

  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  // Listens on "host:port" (port 0 picks a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();
  // Waits for the next connection until the deadline (a time-out error) or Close.
  Result<std::shared_ptr<TcpConn>> Accept(Deadline d);
  // Stops listening; wakes an Accept in progress. Safe from any thread.
  void Close();
  uint16_t Port() const;
  std::string Address() const;  // "host:port" as bound

  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP client link: dials on Connect, keeps the connection until Close, idle close or a
// caller drops it.
class TcpLink : public Link {
 public:
  static std::shared_ptr<TcpLink> Create(std::string address);
  explicit TcpLink(std::string address);
  ~TcpLink() override;

  const std::string& Address() const { return address_; }
  // Dial time-out; 0 or less means 3 s.
  void SetConnectTimeout(Duration d);
  Duration ConnectTimeout() const;

 protected:
  Result<> DoConnect() override;
  Result<> DoClose() override;
  bool DoIsConnected() const override;
  Result<size_t> DoReadSome(std::span<uint8_t> buf, Deadline d) override;
  IoFailure DoTryReadSome(std::span<uint8_t> buf, Deadline d, size_t& n) override;
  Result<> DoWrite(std::span<const uint8_t> data, Deadline d) override;

 private:
  std::string address_;
  Duration connect_timeout_{};
  std::shared_ptr<TcpConn> conn_;
};

}  // namespace corvane::net
