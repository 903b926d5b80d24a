/*
 * Reads, writes and trips meters with two-byte identifiers by reusing the 2007 codec and checks.
 * Each Handler method packs its data field, sends it through the inherited request, and passes the
 * address-checked frame to CheckRead or CheckWrite with the control codes of this edition. Only
 * the trip reads the password from the option.
 */
#include "protocol/dlt645_97/dlt645_97.h"

#include <chrono>

namespace corvane::protocol::dlt645_97 {

using namespace std::chrono_literals;
namespace d07 = dlt645_07;

namespace {

// Defaults are set only on a newly made record; a supplied one stays as it is.
std::shared_ptr<Option> Completed(std::shared_ptr<Option> o) {
  if (!o) {
    o = std::make_shared<Option>();
    serialline::SetDefaults(*o);
  }
  return o;
}

}  // namespace

Result<Reply> Handler::ReadData(uint16_t id) {
  const uint8_t data[] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  auto f = request(kRead, data);
  if (!f) return Fail(f.error());
  // The codes work out as 0x81 for a complete reply, 0xA1 when more follows and 0xC1 for an error.
  return d07::CheckRead(*f, id, 2, kRead + 0x80, kRead + 0xA0, kRead + 0xC0);
}

// The request repeats the identifier alone, so a reply can be matched by identifier but not by its
// place in the sequence.
Result<Reply> Handler::ReadDataMore(uint16_t id) {
  const uint8_t data[] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  auto f = request(kReadMore, data);
  if (!f) return Fail(f.error());
  return d07::CheckRead(*f, id, 2, kReadMore + 0x80, kReadMore + 0xA0, kReadMore + 0xC0);
}

Result<> Handler::WriteData(uint16_t id, std::span<const uint8_t> value) {
  // The identifier takes two bytes, and 2 + 253 = 255 fills the one-byte length field.
  if (value.size() > 253) return Failf("value too long: {} bytes, at most 253", value.size());
  Bytes data{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  data.insert(data.end(), value.begin(), value.end());
  auto f = request(kWrite, data);
  if (!f) return Fail(f.error());
  return d07::CheckWrite(*f, kWrite);
}

Result<> Handler::Trip() {
  auto pass = d07::getPass(GetOption());
  if (!pass) return Fail(pass.error());
  // Both the control code and the reply check use the 2007 value 0x1C, so success is 0x9C.
  auto f = request(d07::kTrip, d07::TripData(*pass, Time::Now().Add(10s)));
  if (!f) return Fail(f.error());
  return d07::CheckWrite(*f, d07::kTrip);
}

std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
  // Must come first: the handler dereferences the option on each request.
  option = Completed(std::move(option));
  auto client = serialline::NewTCPClient(host, port, serialline::Replies::Meter, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewSerialClient(net::SerialConfig config, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewSerialClient(std::move(config), serialline::Replies::Meter, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

std::unique_ptr<Handler> NewDTUClient(std::string dtu_id, std::shared_ptr<Option> option) {
  option = Completed(std::move(option));
  auto client = serialline::NewDTUClient(std::move(dtu_id), serialline::Replies::Meter, option);
  return std::make_unique<Handler>(std::move(client), std::move(option));
}

}  // namespace corvane::protocol::dlt645_97
