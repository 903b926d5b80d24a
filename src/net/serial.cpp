/*
 * Runs one serial port as a Link and turns Asio error codes into the serial error kinds. Settings
 * are kept from construction or SetConfig and applied when DoConnect opens the port. Reads and
 * writes each start one asynchronous operation and give detail::RunOp a callback that cancels it,
 * so a deadline can end them.
 */
#include "net/serial.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/asio_run.h"

namespace corvane::net {

namespace asio = boost::asio;
using boost::system::error_code;

// io is declared first because members are destroyed in reverse order: the port must go before its
// context.
struct SerialLink::Impl {
  asio::io_context io{1};
  asio::serial_port port{io};
};

std::shared_ptr<SerialLink> SerialLink::Create(SerialConfig config) {
  return std::make_shared<SerialLink>(std::move(config));
}

SerialLink::SerialLink(SerialConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

SerialLink::~SerialLink() {
  error_code ec;
  impl_->port.close(ec);
}

// Locked because DoConnect reads config_; a port already open keeps its settings until it is
// closed and connected again.
void SerialLink::SetConfig(SerialConfig config) {
  Lock lk(mu_);
  config_ = std::move(config);
}

namespace {

Result<asio::serial_port::parity::type> ParseParity(std::string_view text) {
  std::string p(text);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p == "n" || p == "none") return asio::serial_port::parity::none;
  if (p == "e" || p == "even" || p.empty()) return asio::serial_port::parity::even;
  if (p == "o" || p == "odd") return asio::serial_port::parity::odd;
  return Failf("serial: invalid parity: {}", text);
}

}  // namespace

Result<> SerialLink::DoConnect() {
  if (impl_->port.is_open()) return {};
  // All settings are checked before the device is opened, and the parity error is rebuilt as a
  // SerialError so callers can sort it by kind.
  auto parity = ParseParity(config_.parity);
  if (!parity) return Fail(SerialError(parity.error().Message()));
  // Zero and negative values take the default: data_bits -1 becomes 8, while 9 stays 9 and is
  // refused.
  int baud = config_.baud_rate > 0 ? config_.baud_rate : 19200;
  int data_bits = config_.data_bits > 0 ? config_.data_bits : 8;
  int stop_bits = config_.stop_bits > 0 ? config_.stop_bits : 1;
  if (data_bits < 5 || data_bits > 8) return Fail(SerialError(fmt::format("serial: invalid data bits: {}", data_bits)));
  if (stop_bits != 1 && stop_bits != 2) return Fail(SerialError(fmt::format("serial: invalid stop bits: {}", stop_bits)));

  error_code ec;
  impl_->port.open(config_.address, ec);
  if (ec) return Fail(SerialError(fmt::format("serial: open {}: {}", config_.address, ec.message())));
  using sp = asio::serial_port;
  // Each option is set only if those before it succeeded, so ec keeps the first failure. The port
  // is then closed, or DoIsConnected would report a half-configured port as connected.
  impl_->port.set_option(sp::baud_rate(static_cast<unsigned>(baud)), ec);
  if (!ec) impl_->port.set_option(sp::character_size(static_cast<unsigned>(data_bits)), ec);
  if (!ec) impl_->port.set_option(sp::parity(*parity), ec);
  if (!ec) impl_->port.set_option(sp::stop_bits(stop_bits == 2 ? sp::stop_bits::two : sp::stop_bits::one), ec);
  if (!ec) impl_->port.set_option(sp::flow_control(sp::flow_control::none), ec);
  if (ec) {
    error_code ignored;
    impl_->port.close(ignored);
    return Fail(SerialError(fmt::format("serial: configure {}: {}", config_.address, ec.message())));
  }
  return {};
}

Result<> SerialLink::DoClose() {
  if (!impl_->port.is_open()) return {};
  error_code ec;
  impl_->port.close(ec);
  if (ec) return Fail(SerialError(fmt::format("serial: close {}: {}", config_.address, ec.message())));
  return {};
}

bool SerialLink::DoIsConnected() const { return impl_->port.is_open(); }

Result<size_t> SerialLink::DoReadSome(std::span<uint8_t> buf, Deadline d) {
  if (buf.empty()) return size_t{0};
  auto r = detail::RunOp(
      impl_->io, d, [&](auto handler) { impl_->port.async_read_some(asio::buffer(buf.data(), buf.size()), handler); },
      [&] {
        error_code ec;
        impl_->port.cancel(ec);
      });
  // Tested before ec, because a cancelled read also completes with an error code.
  if (r.timed_out) return Fail(SerialTimeoutError("serial: read timeout"));
  if (r.ec) return Fail(SerialError(fmt::format("serial: read {}: {}", config_.address, r.ec.message())));
  return r.n;
}

// async_write goes on until all of data is out; after a time-out part of it may have been sent. A
// write time-out gets the general serial kind, not the read time-out kind.
Result<> SerialLink::DoWrite(std::span<const uint8_t> data, Deadline d) {
  auto r = detail::RunOp(
      impl_->io, d, [&](auto handler) { asio::async_write(impl_->port, asio::buffer(data.data(), data.size()), handler); },
      [&] {
        error_code ec;
        impl_->port.cancel(ec);
      });
  if (r.timed_out) return Fail(SerialError("serial: write timeout"));
  if (r.ec) return Fail(SerialError(fmt::format("serial: write {}: {}", config_.address, r.ec.message())));
  return {};
}

void SerialLink::OnIdle() {
  if (Tracing()) Trace(fmt::format("closing connection due to idle timeout: {}", DurationText(IdleElapsed())));
  (void)DoClose();
}

}  // namespace corvane::net
