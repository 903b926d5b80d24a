// The Host Link collector's record of a point address (area code, first word, bit, array size,
// byte length, string order, unit), made from the point's address text, point type and value
// type. The record and the value codec are those of the FATEK points: words are read and written
// high byte first in both protocols.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/fatek/address.h"
#include "util/error.h"

namespace corvane::driver::hostlink {

// RegType is the one-letter area code of the command header ("D" for RD/WD).
using HostLinkPoint = fatek::Record;
using fatek::PointSpec;

// The area code of an address prefix, the longer prefixes tested first: CIO R, LR L, HR H, AR J,
// TC and TD C, DM D, EM E, TS G, T C, D D, A J, H H, E E. Upper case only.
struct Area {
  std::string_view prefix;
  std::string_view code;
};
inline constexpr Area kAreas[] = {{"CIO", "R"}, {"LR", "L"}, {"HR", "H"}, {"AR", "J"}, {"TC", "C"},
                                  {"TD", "C"},  {"DM", "D"}, {"EM", "E"}, {"TS", "G"}, {"T", "C"},
                                  {"D", "D"},   {"A", "J"},  {"H", "H"},  {"E", "E"}};

// Fills the record (whose StationNum is set already) from the point's address: "DM100", "D100",
// "CIO10", "DM100.5" (a bit), "DM100.10H" (a string of 10 characters), "DM0[4]" (an array).
// Bit numbers outside 0 to 15 and word numbers outside 0 to 65535 are refused ("invalid
// address: %s"): they would read another bit or word than the one named.
// The record comes from the FATEK driver, so calls name this namespace (fatek has one too).
Result<> parseAddress(const PointSpec& point, HostLinkPoint& record);

}  // namespace corvane::driver::hostlink
