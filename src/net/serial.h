// Serial-port links (Asio serial_port inside serial.cpp). Port names are used as given.
#pragma once
#include <memory>
#include <string>

#include "net/link.h"

namespace corvane::net {

struct SerialConfig {
  std::string address;  // device path, e.g. "/dev/ttyUSB0"
  int baud_rate = 19200;  // 0 or less: 19200
  int data_bits = 8;      // 5..8; 0: 8
  int stop_bits = 1;      // 1 or 2; 0: 1
  // "N"/"none", "E"/"even", "O"/"odd" (any case); empty means even, the serial-line default.
  std::string parity = "N";
};

class SerialLink : public Link {
 public:
  static std::shared_ptr<SerialLink> Create(SerialConfig config);
  explicit SerialLink(SerialConfig config);
  ~SerialLink() override;

  const SerialConfig& Config() const { return config_; }
  void SetConfig(SerialConfig config);  // used at the next opening

 protected:
  Result<> DoConnect() override;
  Result<> DoClose() override;
  bool DoIsConnected() const override;
  Result<size_t> DoReadSome(std::span<uint8_t> buf, Deadline d) override;
  Result<> DoWrite(std::span<const uint8_t> data, Deadline d) override;
  void OnIdle() override;  // traces the time passed since the last activity

 private:
  struct Impl;
  SerialConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::net
