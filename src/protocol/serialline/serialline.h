// The link every serial-line PLC and meter library talks through: a TCP connection (to the device
// or a serial device server), a local serial port, or the connection a DTU modem registered at the
// gateway's DTU server. A client opens its link on the first request (or Connect), closes it after
// IdleTimeout without a reply, and opens it again on the next request. Each request is one
// exchange: the request written whole, one reply read within ReadTimeout, its end found by the
// library's reply form (text up to ETX or CR, or a DL/T 645 frame).
//
// A reply is never taken from an earlier exchange: input already waiting before a request is
// discarded, and after an exchange that failed once its request was out, a late reply is waited
// for (up to ReadTimeout more) and discarded before the next request goes out.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/link.h"
#include "net/serial.h"
#include "protocol/link/link.h"
#include "util/error.h"

namespace corvane::protocol::serialline {

using net::Bytes;
using net::Duration;
// The source of DTU connections (the gateway's DTU server).
using DTUSource = net::DTUConnector;

// How the end of a reply is found.
enum class Replies : uint8_t {
  ETX,    // text up to and including ETX (0x03)
  CR,     // text up to and including CR (0x0D)
  Meter,  // DL/T 645 frames: bytes before 0x68 skipped, a 10-byte header whose last byte is the
          // data length L, then L + 2 bytes (data, check sum, 0x16); the meter password of a
          // write (0x14) or trip (0x1C) request is traced as "** ** **"
};

// The settings of one link. A library's own option record derives from it and adds the fields
// that address its devices (a station number, a meter address).
struct Option {
  std::string DTUID;                     // DTU links: the modem's ID
  std::shared_ptr<DTUSource> DTUServer;  // DTU links: where the connection comes from
  Duration ReadTimeout = std::chrono::seconds(1);  // longest wait for one reply (0 or less: 1 s)
  Duration ConnectTimeout = std::chrono::seconds(3);  // TCP dial (0 or less: 3 s)
  Duration IdleTimeout = std::chrono::seconds(180);  // without a reply this long the link closes; 0 or less: never
  net::LineLogger Logger;  // trace lines; none when empty
};

// The settings used when a library's constructor gets none: time-outs as above, the trace to
// standard output, each line after the time of day to the microsecond.
void SetDefaults(Option& o);
net::LineLogger StdoutLogger();

enum class Kind : uint8_t { TCP, Serial, DTU };

// One link. One exchange at a time runs on it (the caller serialises); Connect, Close and Abandon
// may come between exchanges. The option record is shared with the caller; ConnectTimeout,
// IdleTimeout and Logger are taken when the client is made, ReadTimeout at every exchange.
class Client {
 public:
  Client(Kind kind, std::shared_ptr<net::Link> link, Replies replies, std::shared_ptr<Option> option);

  Kind Type() const { return kind_; }
  Option& GetOption() const { return *option_; }

  // Opens the link when it is not open: dials (TCP), opens the port (serial) or takes the
  // connection the DTU server lists under DTUID ("dtu server is nil" without a server, "dtu not
  // connected" when no modem is registered).
  Result<> Connect();
  // Closes the link; a DTU connection goes back to the DTU server, which closes it.
  Result<> Close();
  bool IsConnected() const;
  // Discards input waiting on the link for d (tracing "abandon recv % x\n" per chunk).
  void Abandon(Duration d);
  // Stops the idle timer, leaving the link as it is (a DTU connection that stays with its modem
  // when the channel stops).
  void StopIdle();

  // One request and its reply. Opening or writing failures come back as "<send_failed>: <cause>",
  // reply failures (a time-out, a frame too long, a lost link) unchanged; the cause's kind (time-out,
  // network error, serial time-out, "dtu not connected") stays recognisable through the wrapping.
  Result<Bytes> Exchange(std::span<const uint8_t> request, std::string_view send_failed);

 private:
  Kind kind_;
  std::shared_ptr<Option> option_;
  link::Exchanger exchanger_;
};

// "host:port" links. The option record is completed with SetDefaults when absent.
std::unique_ptr<Client> NewTCPClient(std::string_view host, int port, Replies replies, std::shared_ptr<Option> option);
// A local serial port, used by its name as given.
std::unique_ptr<Client> NewSerialClient(net::SerialConfig config, Replies replies, std::shared_ptr<Option> option);
// The DTU connection of the modem with this ID (written into the option's DTUID).
std::unique_ptr<Client> NewDTUClient(std::string dtu_id, Replies replies, std::shared_ptr<Option> option);

// The framing of a reply form (tests, and libraries that build their own exchanges).
std::unique_ptr<link::Framing> MakeFraming(Replies replies);

// Text of hexadecimal digits (either case) to bytes, two digits per byte, high digit first.
// Fails with "encoding/hex: invalid byte: U+%04X '%c'" or "encoding/hex: odd length hex string".
Result<Bytes> DecodeHex(std::string_view hex);

}  // namespace corvane::protocol::serialline
