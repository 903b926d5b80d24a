/*
 * Builds request frames for electricity meters, sends them over a serial-line link and turns the
 * checked replies into values. A call on Handler packs its identifier or password into a data
 * field and hands it to Exchange, which frames it with buildMessage, waits for one reply, unpacks
 * it with parseResponse and compares the meter address. The resulting Frame then goes through
 * CheckRead or CheckWrite, where the control code decides between success and error. ParseValue
 * and ParseTime are separate steps the caller applies to the value bytes. The option record is
 * read anew for each request, so changing its address directs the next call to another meter.
 */
#include "protocol/dlt645_07/dlt645_07.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "net/link.h"

namespace corvane::protocol::dlt645_07 {

using namespace std::chrono_literals;

namespace {

// With the check sum and end character, the shortest frame is kHeader + 2 = 12 bytes, one with an
// empty data field.
constexpr size_t kHeader = 10;  // 68, six address bytes, 68, control, length
constexpr uint8_t kBroadcast = 0x99;
constexpr uint8_t kWildcard = 0xAA;
constexpr uint8_t kPrivilege = 0x02;
constexpr uint8_t kTripCommand = 0x1A;
constexpr auto kTripValidity = 10s;

// Only an absent option gets defaults; a record supplied by the caller is passed through
// untouched, even where its fields are unset.
std::shared_ptr<Option> Completed(std::shared_ptr<Option> o) {
  if (!o) {
    o = std::make_shared<Option>();
    serialline::SetDefaults(*o);
  }
  return o;
}

// Packs the two low decimal digits into one byte: 45 becomes 0x45. Hundreds are dropped, so 123
// becomes 0x23.
uint8_t Bcd(unsigned v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10); }

// Two BCD digits of one byte.
Result<unsigned> Digits(uint8_t b) {
  // Each nibble is tested by itself: 0x59 gives 59, while 0x5A is refused instead of being read as
  // 60.
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return Failf("invalid BCD value: {:02x}", b);
  return static_cast<unsigned>(b >> 4) * 10 + (b & 0x0Fu);
}

// Decodes hex text and turns the byte order round, since the wire carries the least significant
// byte first: "123456789012" becomes 12 90 78 56 34 12. The text must hold 2 * N digits, which
// getAddress and getPass check beforehand, because the copy writes as many bytes as were decoded.
template <size_t N>
Result<std::array<uint8_t, N>> Reversed(std::string_view text) {
  Bytes b;
  if (auto r = net::DecodeHex(text, b); !r) return Fail(r.error());
  std::array<uint8_t, N> out{};
  std::reverse_copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

Bytes buildMessage(const dlt645_07::Address& address, uint8_t control, std::span<const uint8_t> data) {
  Bytes m;
  m.reserve(kHeader + data.size() + 2);
  m.push_back(kStart);
  m.insert(m.end(), address.begin(), address.end());
  m.push_back(kStart);
  m.push_back(control);
  m.push_back(static_cast<uint8_t>(data.size()));
  // The addition wraps within a byte: 0xF0 goes out as 0x23, and the subtraction in parseResponse
  // wraps back to 0xF0.
  for (uint8_t b : data) m.push_back(static_cast<uint8_t>(b + kOffset));
  uint8_t sum = 0;
  // The sum runs over the bytes as sent, from the first start character to the last offset data
  // byte, so it has to follow the offset and precede its own push_back.
  for (uint8_t b : m) sum = static_cast<uint8_t>(sum + b);
  m.push_back(sum);
  m.push_back(kEnd);
  return m;
}

Result<Frame> parseResponse(std::span<const uint8_t> reply) {
  // The size test comes first and guards the fixed indexes here and below, including the length
  // byte at 9 and the check sum before the end character.
  if (reply.size() < kHeader + 2 || reply[0] != kStart || reply[7] != kStart || reply.back() != kEnd)
    return Failf("invalid response format: [{}]", fmt::join(reply, " "));
  uint8_t sum = 0;
  for (uint8_t b : reply.first(reply.size() - 2)) sum = static_cast<uint8_t>(sum + b);
  if (sum != reply[reply.size() - 2]) return Fail("checksum mismatch");
  const size_t length = reply[9];
  // The framing reads exactly the announced length; a frame from elsewhere (a test, a fuzzer)
  // whose length byte disagrees with its size carries no trustworthy data field.
  if (kHeader + length + 2 != reply.size())
    return Failf("invalid response length: {} data bytes announced in a frame of {}", length, reply.size());
  Frame f;
  std::copy_n(reply.begin() + 1, 6, f.address.begin());
  f.control = reply[8];
  f.data.reserve(length);
  for (uint8_t b : reply.subspan(kHeader, length)) f.data.push_back(static_cast<uint8_t>(b - kOffset));
  return f;
}

Result<dlt645_07::Address> getAddress(const Option& o) {
  if (o.Address.empty()) return Fail("address is empty");
  if (o.Address.size() != 12) return Fail("address length is invalid");
  return Reversed<6>(o.Address);
}

// Like the address, the password is reversed for the wire: "123456" is sent as 56 34 12. An empty
// password fails here, so writes and trips stop before anything is sent.
Result<dlt645_07::Password> getPass(const Option& o) {
  if (o.Password.size() != 6) return Fail("password length is invalid");
  return Reversed<3>(o.Password);
}

bool AddressMatches(const dlt645_07::Address& asked, const dlt645_07::Address& got) {
  // Broadcast needs all six bytes to be 0x99. A single 0x99 within an ordinary address is compared
  // like any other byte.
  if (std::ranges::all_of(asked, [](uint8_t b) { return b == kBroadcast; })) return true;
  for (size_t i = 0; i < asked.size(); ++i)
    if (asked[i] != kWildcard && asked[i] != got[i]) return false;
  return true;
}

std::string AddressText(const dlt645_07::Address& wire) {
  std::string s;
  for (auto it = wire.rbegin(); it != wire.rend(); ++it) s += fmt::format("{:02x}", *it);
  return s;
}

// Starts at the last, most significant byte and multiplies by 100 per byte: 34 12 gives 12 * 100 +
// 34 = 1234. When signed, 34 92 gives -1234. No decimal point is applied; scaling is left to the
// caller.
Result<double> ParseValue(std::span<const uint8_t> bytes, bool is_signed) {
  if (bytes.empty()) return Fail("invalid BCD value: no bytes");
  double v = 0;
  bool negative = false;
  for (size_t i = bytes.size(); i-- > 0;) {
    uint8_t b = bytes[i];
    if (is_signed && i == bytes.size() - 1) {
      negative = (b & 0x80) != 0;
      // The sign bit must be cleared before the digit check: left in, 0x92 would read as 92
      // instead of 12, and 0xA2 would be refused.
      b &= 0x7F;
    }
    auto d = Digits(b);
    if (!d) return Failf("invalid BCD value: {}", net::HexSpaced(bytes));
    v = v * 100 + *d;
  }
  return negative ? -v : v;
}

Result<Time> ParseTime(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6) return Fail("data byte len should > 6");
  unsigned f[6];
  for (size_t i = 0; i < 6; ++i) {
    auto d = Digits(bytes[i]);
    if (!d) return Failf("invalid BCD time: {}", net::HexSpaced(bytes.first(6)));
    f[i] = *d;
  }
  // A month beyond 12 (or 0) runs into the next (previous) year, as the calendar normalises it.
  int year = 2000 + static_cast<int>(f[5]);
  // Counted from zero for the division. With a year byte of 24, month 13 becomes 12 and gives
  // January 2025; month 0 becomes -1 and gives December 2023.
  int month = static_cast<int>(f[4]) - 1;
  year += month < 0 ? -1 : month / 12;
  // The remainder of a negative number is negative in C++, so 12 is added before the second
  // remainder.
  month = (month % 12 + 12) % 12 + 1;
  return Time::Local(year, month, static_cast<int>(f[3]), static_cast<int>(f[2]), static_cast<int>(f[1]),
                     static_cast<int>(f[0]));
}

// The field is 16 bytes: privilege, three password bytes already in wire order, four operator
// bytes, two command bytes and six for the deadline. 7 March 2025, 14:05:09 ends it with 09 05 14
// 07 03 25.
Bytes TripData(const dlt645_07::Password& pass, const Time& deadline) {
  Bytes d{kPrivilege};
  d.insert(d.end(), pass.begin(), pass.end());
  d.insert(d.end(), {0, 0, 0, 0, kTripCommand, 0x00});
  const CivilTime c = deadline.InLocal().Civil();
  d.insert(d.end(), {Bcd(c.second), Bcd(c.minute), Bcd(c.hour), Bcd(c.date.day), Bcd(c.date.month),
                     Bcd(static_cast<unsigned>(c.date.year - 2000))});
  return d;
}

Result<Frame> Exchange(serialline::Client& link, const Option& o, uint8_t control, std::span<const uint8_t> data) {
  auto address = getAddress(o);
  if (!address) return Fail(address.error());
  const Bytes request = buildMessage(*address, control, data);
  auto reply = link.Exchange(request, "failed to send read request");
  if (!reply) return Fail(reply.error());
  auto f = parseResponse(*reply);
  if (!f) return Fail(f.error());
  // Compared before the callers look at the control code, so another meter's error reply is not
  // reported as this one's.
  if (!AddressMatches(*address, f->address))
    return Failf("response address mismatch: expected {}, got {}", AddressText(*address), AddressText(f->address));
  return f;
}

Result<Reply> CheckRead(const Frame& f, uint32_t id, size_t id_size, uint8_t normal, uint8_t more, uint8_t error) {
  if (f.data.empty()) return Fail("response is empty");
  if (f.control == normal || f.control == more) {
    if (f.data.size() < id_size)
      return Failf("response data too short: {} bytes, the identifier takes {}", f.data.size(), id_size);
    uint32_t got = 0;
    // Rebuilds the identifier from its low byte upwards: 00 01 00 00 gives 0x100. The size check
    // above keeps the loop inside the data, and id_size may be at most 4 to fit got.
    for (size_t i = id_size; i-- > 0;) got = got << 8 | f.data[i];
    if (got != id) return Failf("response data ID mismatch: expected {}, got {}", id, got);
    return Reply{f.control == more, Bytes(f.data.begin() + static_cast<std::ptrdiff_t>(id_size), f.data.end())};
  }
  if (f.control == error) return Failf("response with error code: {}", net::HexSpaced(f.data));
  return Failf("invalide response control code: {}", f.control);
}

Result<> CheckWrite(const Frame& f, uint8_t request) {
  // For kWrite (0x14) the error code is 0xD4 and success 0x94. The casts keep the sums in byte
  // range, as the control code is.
  if (f.control == static_cast<uint8_t>(request + 0xC0))
    return Failf("response with error code: {}", net::HexSpaced(f.data));
  if (f.control == static_cast<uint8_t>(request + 0x80)) return {};
  return Failf("invalide response control code: {}", f.control);
}

Result<Reply> Handler::ReadData(uint32_t id) {
  const uint8_t data[] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 24)};
  auto f = request(kRead, data);
  if (!f) return Fail(f.error());
  return CheckRead(*f, id, 4, kRead + 0x80, kRead + 0xA0, kRead + 0xC0);
}

Result<Reply> Handler::ReadDataMore(uint32_t id, uint8_t seq) {
  const uint8_t data[] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 24), seq};
  auto f = request(kReadMore, data);
  if (!f) return Fail(f.error());
  // back() needs at least one byte, so the empty case is handled here, ahead of the same test in
  // CheckRead.
  if (f->data.empty()) return Fail("response is empty");
  if (f->data.back() != seq) return Fail("response seq mismatch");
  return CheckRead(*f, id, 4, kReadMore + 0x80, kReadMore + 0xA0, kReadMore + 0xC0);
}

Result<> Handler::writeData(uint8_t control, std::span<const uint8_t> data) {
  auto f = request(control, data);
  if (!f) return Fail(f.error());
  return CheckWrite(*f, control);
}

Result<> Handler::WriteData(uint32_t id, std::span<const uint8_t> value) {
  auto pass = getPass(GetOption());
  if (!pass) return Fail(pass.error());
  // Identifier, privilege, password and operator take 4 + 1 + 3 + 4 = 12 bytes, and 12 + 243 = 255
  // is the most the length byte can express.
  if (value.size() > 243) return Failf("value too long: {} bytes, at most 243", value.size());
  Bytes data{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
             static_cast<uint8_t>(id >> 24), kPrivilege};
  data.insert(data.end(), pass->begin(), pass->end());
  data.insert(data.end(), {0, 0, 0, 0});
  data.insert(data.end(), value.begin(), value.end());
  return writeData(kWrite, data);
}

Result<> Handler::Trip() {
  auto pass = getPass(GetOption());
  if (!pass) return Fail(pass.error());
  // The deadline is fixed before the exchange begins, so time spent waiting for the link comes out
  // of the 10 s.
  return writeData(kTrip, TripData(*pass, Time::Now().Add(kTripValidity)));
}

// The link receives the option before it is moved into the handler; the other way round it would
// get a null pointer.
std::unique_ptr<Handler> NewTCPClient(std::string_view host, int port, std::shared_ptr<Option> option) {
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

}  // namespace corvane::protocol::dlt645_07
