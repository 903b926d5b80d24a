/*
 * Builds and decodes the six-octet control part of APDUs and renders it as text for the log. The
 * New functions and Parse mirror each other: sequence numbers are shifted left by one bit when
 * written and back when read, which leaves the low bits of the first control octet to mark the
 * frame kind.
 */
#include "protocol/iec104/cs104/apci.h"

#include <fmt/format.h>

namespace corvane::protocol::iec104::cs104 {

std::string_view UFunctionName(uint8_t function) {
  switch (function) {
    case UStartDtActive: return "StartDtActive";
    case UStartDtConfirm: return "StartDtConfirm";
    case UStopDtActive: return "StopDtActive";
    case UStopDtConfirm: return "StopDtConfirm";
    case UTestFrActive: return "TestFrActive";
    case UTestFrConfirm: return "TestFrConfirm";
    default: return "Unknown";
  }
}

std::string String(const APCI& a) {
  if (auto* i = std::get_if<IAPCI>(&a)) return fmt::format("I[sendNO: {}, recvNO: {}]", i->SendSN, i->RcvSN);
  if (auto* s = std::get_if<SAPCI>(&a)) return fmt::format("S[recvNO: {}]", s->RcvSN);
  return fmt::format("U[function: {}]", UFunctionName(std::get<UAPCI>(a).Function));
}

// The number is split into 7 low and 8 high bits: 300 becomes 0x58 and 0x02, and Parse gets back
// 44 + 256 = 300.
std::array<uint8_t, 6> NewSFrame(uint16_t rcv_sn) {
  return {StartFrame, 4, 0x01, 0x00, static_cast<uint8_t>(rcv_sn << 1), static_cast<uint8_t>(rcv_sn >> 7)};
}

std::array<uint8_t, 6> NewUFrame(uint8_t function) {
  return {StartFrame, 4, static_cast<uint8_t>(function | 0x03), 0x00, 0x00, 0x00};
}

Result<std::vector<uint8_t>> NewIFrame(uint16_t send_sn, uint16_t rcv_sn, std::span<const uint8_t> asdu) {
  if (asdu.size() > ASDUSizeMax) return Failf("asdu length {} exceeds {}", asdu.size(), ASDUSizeMax);
  std::vector<uint8_t> f;
  f.reserve(APCIFieldSize + asdu.size());
  f.push_back(StartFrame);
  // The length leaves out the start and length octets; the largest ASDU, 249 octets, gives 253.
  f.push_back(static_cast<uint8_t>(asdu.size() + APCICtlFieldSize));
  f.push_back(static_cast<uint8_t>(send_sn << 1));
  f.push_back(static_cast<uint8_t>(send_sn >> 7));
  f.push_back(static_cast<uint8_t>(rcv_sn << 1));
  f.push_back(static_cast<uint8_t>(rcv_sn >> 7));
  f.insert(f.end(), asdu.begin(), asdu.end());
  return f;
}

// Start and length octets are not checked here. The returned asdu is a view into the caller's
// buffer and lives no longer than it.
Result<Parsed> Parse(std::span<const uint8_t> apdu) {
  if (apdu.size() < APCIFieldSize) return Failf("apdu of {} octets is shorter than its control field", apdu.size());
  const uint8_t c1 = apdu[2], c2 = apdu[3], c3 = apdu[4], c4 = apdu[5];
  Parsed p;
  p.asdu = apdu.subspan(APCIFieldSize);
  const uint16_t rcv = static_cast<uint16_t>((c3 >> 1) | (c4 << 7));
  if ((c1 & 0x01) == 0) {
    p.apci = IAPCI{static_cast<uint16_t>((c1 >> 1) | (c2 << 7)), rcv};
  } else if ((c1 & 0x03) == 0x01) {
    p.apci = SAPCI{rcv};
  } else {
    p.apci = UAPCI{static_cast<uint8_t>(c1 & 0xFC)};
  }
  return p;
}

}  // namespace corvane::protocol::iec104::cs104
