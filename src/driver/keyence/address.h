// Keyence KV device names in point addresses, mapped onto MC device codes, and the Keyence
// bit-device set; the Keyence collector is the MC collector with these (driver/melsec).
#pragma once
#include <string_view>

#include "driver/melsec/address.h"

namespace corvane::driver::keyence {

// "R", "MR", "LR", "CR" are relays (word × 100 + bit, read as X, M, L, SM device number
// word × 16 + bit); "CM" is SD, "DM" and "EM" D, "FM" R, "ZF" ZR (decimal), "B" and "W"
// hexadecimal, "TS", "CS", "TN", "CN" as they are. Errors as the MC parser's, plus "invalid
// address format of word+bit point: %s" for a relay number of fewer than three digits; relay
// bits above 15 are refused ("invalid address: %s").
Result<melsec::MCPoint> parsePointAddress(const melsec::PointText& point, std::string_view series = {});

// X, Y, M, SM, L, B, TC, CS.
bool IsBitDevice(std::string_view code);

}  // namespace corvane::driver::keyence
