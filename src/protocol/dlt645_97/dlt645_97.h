// The master side of DL/T 645-1997: the frames, reply checks, values and times of the 2007
// edition (protocol/dlt645_07) with a 2-byte data identifier, the 1997 control codes and a write
// without password. The remote trip is the 2007 request, password included.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "protocol/dlt645_07/dlt645_07.h"

namespace corvane::protocol::dlt645_97 {

using dlt645_07::Bytes;
using dlt645_07::Duration;
using dlt645_07::Option;
using dlt645_07::ParseTime;
using dlt645_07::ParseValue;
using dlt645_07::Reply;

inline constexpr uint8_t kRead = 0x01;
inline constexpr uint8_t kReadMore = 0x02;
inline constexpr uint8_t kWrite = 0x04;

class Handler : public dlt645_07::Session {
 public:
  using Session::Session;

  // Reads one data item: the value bytes after the identifier.
  Result<Reply> ReadData(uint16_t id);
  // A follow-up frame (no sequence number in this edition).
  Result<Reply> ReadDataMore(uint16_t id);
  // The identifier and the value bytes (at most 253); no password.
  Result<> WriteData(uint16_t id, std::span<const uint8_t> value);
  // The remote trip of the 2007 edition, valid for 10 s; needs the password.
  Result<> Trip();
};

std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option = nullptr);
std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option = nullptr);
std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option = nullptr);

}  // namespace corvane::protocol::dlt645_97
