// APDU framing of IEC 60870-5-104: start octet, length, four control octets, then the ASDU of an
// I-frame. I-, S- and U-frame control fields and their text forms.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace corvane::protocol::iec104::cs104 {

inline constexpr uint8_t StartFrame = 0x68;
inline constexpr size_t APCICtlFieldSize = 4;
inline constexpr size_t APCIFieldSize = 6;
inline constexpr size_t APDUSizeMax = 255;
inline constexpr size_t APDUFieldSizeMax = APDUSizeMax - 2;  // largest L
inline constexpr size_t ASDUSizeMax = APDUSizeMax - APCIFieldSize;

// U-frame functions (control octet 1 without its two low bits).
inline constexpr uint8_t UStartDtActive = 0x04;
inline constexpr uint8_t UStartDtConfirm = 0x08;
inline constexpr uint8_t UStopDtActive = 0x10;
inline constexpr uint8_t UStopDtConfirm = 0x20;
inline constexpr uint8_t UTestFrActive = 0x40;
inline constexpr uint8_t UTestFrConfirm = 0x80;

// Sequence numbers are 15 bits, counted modulo 32768.
inline constexpr uint16_t SeqModulo = 32768;
// The count of sequence numbers from a up to b.
inline uint16_t SeqNoCount(uint16_t a, uint16_t b) {
  return a <= b ? static_cast<uint16_t>(b - a) : static_cast<uint16_t>(b + SeqModulo - a);
}

struct IAPCI {
  uint16_t SendSN = 0;
  uint16_t RcvSN = 0;
  friend bool operator==(const IAPCI&, const IAPCI&) = default;
};
struct SAPCI {
  uint16_t RcvSN = 0;
  friend bool operator==(const SAPCI&, const SAPCI&) = default;
};
struct UAPCI {
  uint8_t Function = 0;
  friend bool operator==(const UAPCI&, const UAPCI&) = default;
};
using APCI = std::variant<IAPCI, SAPCI, UAPCI>;

// "I[sendNO: 1, recvNO: 2]", "S[recvNO: 3]", "U[function: StartDtActive]".
std::string String(const APCI& a);
// "StartDtActive", ... or "Unknown".
std::string_view UFunctionName(uint8_t function);

std::array<uint8_t, 6> NewSFrame(uint16_t rcv_sn);
std::array<uint8_t, 6> NewUFrame(uint8_t function);
// Fails for an ASDU longer than ASDUSizeMax.
Result<std::vector<uint8_t>> NewIFrame(uint16_t send_sn, uint16_t rcv_sn, std::span<const uint8_t> asdu);

struct Parsed {
  APCI apci;
  std::span<const uint8_t> asdu;  // octets after the APCI
};
// Decodes the control field of one whole APDU (at least 6 octets).
Result<Parsed> Parse(std::span<const uint8_t> apdu);

}  // namespace corvane::protocol::iec104::cs104
