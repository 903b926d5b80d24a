/*
 * Converts between IEC 60870-5-101/104 octets and typed values: identifier fields, qualifiers,
 * time tags and whole ASDUs. An ASDU keeps its objects behind room reserved for the header;
 * appends extend the end through Grow, decodes advance a read position through Take, and both
 * share one length. A received unit goes through UnmarshalBinary first, which sets the identifier
 * and trims the octets to what the type and object count call for, before it is decoded. A unit to
 * send gets its identifier and objects, then MarshalBinary writes the header in front of them.
 * Time tags pass through wall-clock seconds and the calendar helpers below.
 */
#include "protocol/iec104/asdu/asdu.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace corvane::protocol::iec104::asdu {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the year before, so the leap day falls at the end of
  // the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March: 1 March gives 0, 1 April (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Calendar fields in the ranges CP56Time2a packs: month 1-12, day 1-31, weekday 0-6.
struct Civil {
  int64_t year;
  int month, day, hour, min, sec;
  int weekday;  // Sunday 0
};

// Inverse of DaysFromCivil plus the time of day. The division rounds down, so rem stays in 0-86399
// for times before 1970: wall -1 gives day -1 and 23:59:59.
Civil CivilFromWall(int64_t wall) {
  int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  int64_t rem = wall - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem / 60 % 60);
  c.sec = static_cast<int>(rem % 60);
  // The remainder may be negative (-6 to 6); adding 11 makes it positive and puts day 0 on 4,
  // Thursday. Day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing by 365, which keeps the year of the
  // era in 0-399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

// Wall seconds of a calendar time whose fields may be out of range; they carry over the way
// calendar arithmetic normalises a date.
int64_t NormalisedWall(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec) {
  // Month 0 gives m0 = -1, which becomes December of the year before. The year and the month must
  // use the same rounded-down quotient, or the carry would be lost or counted twice.
  int64_t m0 = month - 1;
  year += m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  m0 -= (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12) * 12;
  // Counting from the first of the month lets any day number carry: 31 February 2023 becomes 3
  // March, and day 0 the last day of the month before.
  int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  return days * 86400 + hour * 3600 + min * 60 + sec;
}

// Only an absent zone or UTC gets the UTC form. A fixed offset has already done its work in
// WallToUnix, so it is not looked at again here.
Time InZone(int64_t unix_sec, int32_t nsec, const std::optional<Zone>& zone) {
  Time t = Time::FromUnix(unix_sec, nsec);
  if (!zone || *zone == Zone::Utc()) return t.InUtc();
  return t;
}

// Local seconds counted as if they were UTC, the form CivilFromWall splits into fields.
int64_t WallOf(const Time& t, const std::optional<Zone>& zone) {
  Zone z = zone.value_or(Zone::Utc());
  return t.Unix() + z.OffsetAt(t.Unix());
}

// Indexed by type number; an empty entry means no name, and String then prints the number.
constexpr std::array<std::string_view, 128> kTypeNames = [] {
  std::array<std::string_view, 128> n{};
  n[1] = "M_SP_NA_1"; n[2] = "M_SP_TA_1"; n[3] = "M_DP_NA_1"; n[4] = "M_DP_TA_1"; n[5] = "M_ST_NA_1";
  n[6] = "M_ST_TA_1"; n[7] = "M_BO_NA_1"; n[8] = "M_BO_TA_1"; n[9] = "M_ME_NA_1"; n[10] = "M_ME_TA_1";
  n[11] = "M_ME_NB_1"; n[12] = "M_ME_TB_1"; n[13] = "M_ME_NC_1"; n[14] = "M_ME_TC_1"; n[15] = "M_IT_NA_1";
  n[16] = "M_IT_TA_1"; n[17] = "M_EP_TA_1"; n[18] = "M_EP_TB_1"; n[19] = "M_EP_TC_1"; n[20] = "M_PS_NA_1";
  n[21] = "M_ME_ND_1";
  n[30] = "M_SP_TB_1"; n[31] = "M_DP_TB_1"; n[32] = "M_ST_TB_1"; n[33] = "M_BO_TB_1"; n[34] = "M_ME_TD_1";
  n[35] = "M_ME_TE_1"; n[36] = "M_ME_TF_1"; n[37] = "M_IT_TB_1"; n[38] = "M_EP_TD_1"; n[39] = "M_EP_TE_1";
  n[40] = "M_EP_TF_1"; n[41] = "S_IT_TC_1";
  n[45] = "C_SC_NA_1"; n[46] = "C_DC_NA_1"; n[47] = "C_RC_NA_1"; n[48] = "C_SE_NA_1"; n[49] = "C_SE_NB_1";
  n[50] = "C_SE_NC_1"; n[51] = "C_BO_NA_1";
  n[58] = "C_SC_TA_1"; n[59] = "C_DC_TA_1"; n[60] = "C_RC_TA_1"; n[61] = "C_SE_TA_1"; n[62] = "C_SE_TB_1";
  n[63] = "C_SE_TC_1"; n[64] = "C_BO_TA_1";
  n[70] = "M_EI_NA_1";
  n[81] = "S_CH_NA_1"; n[82] = "S_RP_NA_1"; n[83] = "S_AR_NA_1"; n[84] = "S_KR_NA_1"; n[85] = "S_KS_NA_1";
  n[86] = "S_KC_NA_1"; n[87] = "S_ER_NA_1";
  n[90] = "S_US_NA_1"; n[91] = "S_UQ_NA_1"; n[92] = "S_UR_NA_1"; n[93] = "S_UK_NA_1"; n[94] = "S_UA_NA_1";
  n[95] = "S_UC_NA_1";
  n[100] = "C_IC_NA_1"; n[101] = "C_CI_NA_1"; n[102] = "C_RD_NA_1"; n[103] = "C_CS_NA_1"; n[104] = "C_TS_NA_1";
  n[105] = "C_RP_NA_1"; n[106] = "C_CD_NA_1"; n[107] = "C_TS_TA_1";
  n[110] = "P_ME_NA_1"; n[111] = "P_ME_NB_1"; n[112] = "P_ME_NC_1"; n[113] = "P_AC_NA_1";
  n[120] = "F_FR_NA_1"; n[121] = "F_SR_NA_1"; n[122] = "F_SC_NA_1"; n[123] = "F_LS_NA_1"; n[124] = "F_AF_NA_1";
  n[125] = "F_SG_NA_1"; n[126] = "F_DR_TA_1"; n[127] = "F_SC_NB_1";
  return n;
}();

// Element sizes; 0 marks a type the library does not know (C_RD_NA_1 is known with size 0).
struct SizeEntry {
  // Kept apart from size, since 0 is a valid size.
  bool known = false;
  int size = 0;
};
// A time-tagged type is its plain type plus the tag: single point 1, with CP24Time2a 1 + 3 = 4,
// with CP56Time2a 1 + 7 = 8. Some named types have no entry here, such as 107 and 125, and
// UnmarshalBinary refuses them.
constexpr std::array<SizeEntry, 256> kSizes = [] {
  std::array<SizeEntry, 256> s{};
  auto set = [&s](int t, int size) { s[t] = SizeEntry{true, size}; };
  set(1, 1); set(2, 4); set(3, 1); set(4, 4); set(5, 2); set(6, 5); set(7, 5); set(8, 8); set(9, 3);
  set(10, 6); set(11, 3); set(12, 6); set(13, 5); set(14, 8); set(15, 5); set(16, 8); set(17, 6);
  set(18, 7); set(19, 7); set(20, 5); set(21, 2);
  set(30, 8); set(31, 8); set(32, 9); set(33, 12); set(34, 10); set(35, 10); set(36, 12); set(37, 12);
  set(38, 10); set(39, 11); set(40, 11);
  set(45, 1); set(46, 1); set(47, 1); set(48, 3); set(49, 3); set(50, 5); set(51, 4);
  set(70, 1); set(100, 1); set(101, 1); set(102, 0); set(103, 7); set(104, 2); set(105, 1); set(106, 2);
  set(110, 3); set(111, 3); set(112, 5); set(113, 1);
  set(120, 6); set(121, 7); set(122, 4); set(123, 5); set(124, 4); set(126, 13);
  return s;
}();

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::string& ErrLengthOutOfRange() {
  static const std::string text = fmt::format("asdu: asdu filed length large than max {}", ASDUSizeMax);
  return text;
}

int32_t Zone::OffsetAt(int64_t unix_sec) const {
  switch (kind_) {
    case Kind::Utc: return 0;
    case Kind::Local: return LocalOffset(unix_sec);
    case Kind::Fixed: return offset_;
  }
  // Reached only if kind_ holds none of the three values; the switch has no default.
  return 0;
}

// UTC and fixed offsets do not depend on the instant, so any argument to OffsetAt serves.
int64_t Zone::WallToUnix(int64_t wall) const {
  if (kind_ != Kind::Local) return wall - OffsetAt(0);
  // Two passes settle the offset around zone changes.
  int32_t off = LocalOffset(wall);
  // The first lookup took the wall count for a Unix second and can be off by the whole offset.
  // This one looks at the estimated instant, which matters close to a change of offset.
  off = LocalOffset(wall - off);
  return wall - off;
}

// Identifier sizes are 4 and 6 octets, which leaves 245 and 243 for objects. An ASDU stores only a
// pointer to its parameters, and these two live as long as the program.
const Params NarrowParams{1, 0, 1, 1, Zone::Utc()};
const Params WideParams{2, 0, 2, 3, Zone::Utc()};

// A time zone must be set here, although the time tag codecs read an absent one as UTC.
Result<> Params::Valid() const {
  if ((CauseSize < 1 || CauseSize > 2) || (CommonAddrSize < 1 || CommonAddrSize > 2) ||
      (InfoObjAddrSize < 1 || InfoObjAddrSize > 3) || !InfoObjTimeZone) {
    return Fail(std::string(ErrParam));
  }
  return {};
}

// Counts significant bits: 300 needs 9 and fails with one octet, 255 needs 8 and passes.
// MarshalBinary applies its own rule to one-octet addresses.
Result<> Params::ValidCommonAddr(CommonAddr addr) const {
  if (std::bit_width(addr) > 8 * CommonAddrSize) return Fail(std::string(ErrCommonAddrFit));
  return {};
}

// The table has 256 entries, so every value of the one-octet type is a valid index.
Result<int> GetInfoObjSize(TypeID t) {
  const auto& e = kSizes[t];
  if (!e.known) return Fail(std::string(ErrTypeIdentifierUnknown));
  return e.size;
}

std::string String(TypeID t) {
  if (t < kTypeNames.size() && !kTypeNames[t].empty()) return fmt::format("TID<{}>", kTypeNames[t]);
  return fmt::format("TID<{}>", static_cast<int>(t));
}

// The names are built once and never freed, so the returned view stays valid.
std::string_view CauseName(uint8_t c) {
  static const std::array<std::string, 64> names = [] {
    std::array<std::string, 64> n;
    const char* fixed[] = {"Unused0", "Periodic", "Background", "Spontaneous", "Initialized", "Request",
                           "Activation", "ActivationCon", "Deactivation", "DeactivationCon", "ActivationTerm",
                           "ReturnInfoRemote", "ReturnInfoLocal", "FileTransfer", "Authentication", "SessionKey",
                           "UserRoleAndUpdateKey"};
    for (int i = 0; i <= 16; ++i) n[i] = fixed[i];
    for (int i = 17; i <= 19; ++i) n[i] = fmt::format("Reserved{}", i);
    n[20] = "InterrogatedByStation";
    // 21 is group 1 and 36 is group 16.
    for (int i = 21; i <= 36; ++i) n[i] = fmt::format("InterrogatedByGroup{}", i - 20);
    n[37] = "RequestByGeneralCounter";
    for (int i = 38; i <= 41; ++i) n[i] = fmt::format("RequestByGroup{}Counter", i - 37);
    n[42] = "Reserved42";
    n[43] = "Reserved43";
    n[44] = "UnknownTypeID";
    n[45] = "UnknownCOT";
    n[46] = "UnknownCA";
    n[47] = "UnknownIOA";
    for (int i = 48; i <= 63; ++i) n[i] = fmt::format("Special{}", i);
    return n;
  }();
  // The mask drops the test and negative flags, so a raw octet works too: 0xC3 gives entry 3,
  // "Spontaneous". It also keeps the index below 64.
  return names[c & 0x3F];
}

// The top bit is the sequence flag: 0x83 is 3 elements in sequence.
VariableStruct ParseVariableStruct(uint8_t b) { return VariableStruct{static_cast<uint8_t>(b & 0x7F), (b & 0x80) != 0}; }

std::string String(const VariableStruct& v) {
  if (v.IsSequence) return fmt::format("VSQ<sq,{}>", v.Number);
  return fmt::format("VSQ<{}>", v.Number);
}

// Bit 7 is test, bit 6 negative, the rest the cause: 0x47 is a negative ActivationCon.
CauseOfTransmission ParseCauseOfTransmission(uint8_t b) {
  return CauseOfTransmission{(b & 0x80) != 0, (b & 0x40) != 0, static_cast<uint8_t>(b & 0x3F)};
}

std::string String(const CauseOfTransmission& c) {
  std::string s = fmt::format("COT<{}", CauseName(c.Cause));
  if (c.IsNegative) s += ",neg";
  if (c.IsTest) s += ",test";
  s += ">";
  return s;
}

std::string String(const Identifier& id) {
  if (id.OrigAddr != 0) {
    return fmt::format("{} {} {}@{} ", String(id.Type), String(id.Coa), id.OrigAddr, id.CommonAddr);
  }
  return fmt::format("{} {} @{}", String(id.Type), String(id.Coa), id.CommonAddr);
}

StepPosition ParseStepPosition(uint8_t b) {
  int v = b & 0x7F;
  // Bit 6 is the sign of the 7-bit value: 0x7F gives 127 - 128 = -1, and 0x40 gives -64.
  if (v & 0x40) v -= 0x80;
  return StepPosition{v, (b & 0x80) != 0};
}

// Bits 0-1 are not part of the qualifier and are dropped: 0x84 gives qualifier 1 with select set.
QualifierOfCommand ParseQualifierOfCommand(uint8_t b) {
  return QualifierOfCommand{static_cast<uint8_t>((b >> 2) & 0x1F), (b & 0x80) != 0};
}

QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(uint8_t b) {
  return QualifierOfSetpointCmd{static_cast<uint8_t>(b & 0x7F), (b & 0x80) != 0};
}

// Freeze stays in bits 6-7, unshifted, so it compares directly with the QCCFrz constants: 0x45 is
// request 5 with freeze 0x40.
QualifierCountCall ParseQualifierCountCall(uint8_t b) {
  return QualifierCountCall{static_cast<uint8_t>(b & 0x3F), static_cast<uint8_t>(b & 0xC0)};
}

QualifierOfParameterMV ParseQualifierOfParamMV(uint8_t b) {
  return QualifierOfParameterMV{static_cast<uint8_t>(b & 0x3F), (b & 0x40) != 0, (b & 0x80) != 0};
}

CauseOfInitial ParseCauseOfInitial(uint8_t b) { return CauseOfInitial{static_cast<uint8_t>(b & 0x7F), (b & 0x80) != 0}; }

// Packs the zone's wall clock, low octet first. Seconds and milliseconds share one 16-bit count,
// at most 59999: 56.789 s is 56789, sent as 0xD5 0xDD. The weekday takes the top three bits of the
// day octet, and the year is sent relative to 2000. The invalid bit is never set.
std::array<uint8_t, 7> CP56Time2a(const Time& t, const std::optional<Zone>& zone) {
  Civil c = CivilFromWall(WallOf(t, zone));
  uint16_t ms = static_cast<uint16_t>(c.sec * 1000 + t.Nanosecond() / 1000000);
  return {static_cast<uint8_t>(ms),
          static_cast<uint8_t>(ms >> 8),
          static_cast<uint8_t>(c.min),
          static_cast<uint8_t>(c.hour),
          static_cast<uint8_t>((c.weekday << 5) | c.day),
          static_cast<uint8_t>(c.month),
          static_cast<uint8_t>((c.year - 2000) & 0xFF)};
}

Time ParseCP56Time2a(std::span<const uint8_t> b, const std::optional<Zone>& zone) {
  // Bit 7 of the minute octet marks the tag invalid. The size test comes first so that the octet
  // exists.
  if (b.size() < 7 || (b[2] & 0x80) != 0) return Time();
  int64_t year = (b[6] & 0x7F) + 2000;
  int64_t month = b[5] & 0x0F;
  int64_t day = b[4] & 0x1F;
  int64_t hour = b[3] & 0x1F;
  int64_t min = b[2] & 0x3F;
  // The count may reach 65535, over 65 seconds; NormalisedWall carries the excess, as it does for
  // any other field beyond its calendar range.
  int64_t m = b[0] | (b[1] << 8);
  int64_t wall = NormalisedWall(year, month, day, hour, min, m / 1000);
  Zone z = zone.value_or(Zone::Utc());
  return InZone(z.WallToUnix(wall), static_cast<int32_t>(m % 1000) * 1000000, zone);
}

// The first three octets of the CP56Time2a layout; hour and date are left out.
std::array<uint8_t, 3> CP24Time2a(const Time& t, const std::optional<Zone>& zone) {
  Civil c = CivilFromWall(WallOf(t, zone));
  uint16_t ms = static_cast<uint16_t>(c.sec * 1000 + t.Nanosecond() / 1000000);
  return {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(c.min)};
}

Time ParseCP24Time2a(std::span<const uint8_t> b, const std::optional<Zone>& zone) {
  if (b.size() < 3 || (b[2] & 0x80) != 0) return Time();
  Time now = Time::Now();
  Civil c = CivilFromWall(now.Unix() + LocalOffset(now.Unix()));
  int64_t m = b[0] | (b[1] << 8);
  // Only the minute and the seconds come from the tag. A count of 61500 adds 61 seconds here, and
  // the remaining 500 ms go to the nanoseconds below.
  int64_t wall = NormalisedWall(c.year, c.month, c.day, c.hour, b[2] & 0x3F, m / 1000);
  Zone z = zone.value_or(Zone::Utc());
  return InZone(z.WallToUnix(wall), static_cast<int32_t>(m % 1000) * 1000000, zone);
}

std::array<uint8_t, 2> CP16Time2a(uint16_t msec) { return {static_cast<uint8_t>(msec), static_cast<uint8_t>(msec >> 8)}; }

// Fewer than two octets read as 0.
uint16_t ParseCP16Time2a(std::span<const uint8_t> b) {
  if (b.size() < 2) return 0;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// ---- ASDU ----

ASDU::ASDU(const asdu::Params& params, const Identifier& id) : Identifier(id), params_(&params) {
  // Where the objects start. The clamp keeps Capacity from wrapping below zero when the parameter
  // sizes are out of range.
  off_ = static_cast<size_t>(std::clamp(params.IdentifierSize(), 0, static_cast<int>(ASDUSizeMax)));
}

// The cause is 0 here, which MarshalBinary refuses until one is set or unmarshalled.
ASDU::ASDU(const asdu::Params& params) : ASDU(params, Identifier{}) {}

ASDU::ASDU(const ASDU& o) : Identifier(o), params_(o.params_), off_(o.off_), rd_(0), len_(o.len_ - o.rd_), heap_() {
  // The copy holds only the objects not yet decoded.
  auto src = o.InfoObj();
  // The new unit's heap_ is still empty, so Capacity is that of its own buffer. Octets left over
  // from an outgrown unit can therefore fit the buffer again.
  if (src.size() > Capacity()) heap_.resize(src.size());
  if (!src.empty()) std::memcpy(Base(), src.data(), src.size());
}

// Goes through a copy, so the target too gets only the undecoded objects and starts decoding at 0.
// Assigning a unit to itself keeps its decode position.
ASDU& ASDU::operator=(const ASDU& o) {
  if (this == &o) return *this;
  ASDU copy(o);
  static_cast<Identifier&>(*this) = copy;
  params_ = copy.params_;
  off_ = copy.off_;
  rd_ = 0;
  len_ = copy.len_;
  heap_ = std::move(copy.heap_);
  // Without a heap the octets lie in the copy's own buffer, which the move of heap_ does not bring
  // along.
  if (heap_.empty() && len_ > 0) std::memcpy(Base(), copy.Base(), len_);
  return *this;
}

// Counts the n octets as present at once, so the caller must fill them. The pointer holds until
// the next growth, which may move the objects.
uint8_t* ASDU::Grow(size_t n) {
  if (len_ + n > Capacity()) {
    // Outgrown: the unit can no longer be marshalled, but keeps its octets for inspection.
    Bytes h(std::max(len_ + n, 2 * Capacity()));
    if (len_) std::memcpy(h.data(), Base(), len_);
    heap_ = std::move(h);
  }
  uint8_t* p = Base() + len_;
  len_ += n;
  return p;
}

std::span<const uint8_t> ASDU::Take(size_t n) {
  // rd_ never passes len_, so the subtraction cannot wrap. Nothing is consumed when this throws.
  if (len_ - rd_ < n) throw Fault("asdu: information object octets exhausted");
  std::span<const uint8_t> s(Base() + rd_, n);
  rd_ += n;
  return s;
}

// The count has seven bits. The sequence flag is left as it is, and the appended objects are not
// checked against the number.
Result<> ASDU::SetVariableNumber(int n) {
  if (n < 1 || n > 127) return Fail(std::string(ErrInfoObjIndexFit));
  Variable.Number = static_cast<uint8_t>(n);
  return {};
}

// The copy starts at the decode position, so objects decoded before the call are missing from the
// reply.
ASDU ASDU::Reply(uint8_t cause, asdu::CommonAddr addr) {
  CommonAddr = addr;
  ASDU r(*this);
  r.Coa.Cause = cause;
  return r;
}

// Send takes a unit it may change, so a copy goes out and this one keeps its cause.
Result<> ASDU::SendReplyMirror(Connect& c, uint8_t cause) const {
  ASDU r(*this);
  r.Coa.Cause = cause;
  return c.Send(r);
}

Result<std::span<const uint8_t>> ASDU::MarshalBinary() {
  const auto& p = *params_;
  // All checks come before the first write, so a refused unit is left unchanged.
  if (Coa.Cause == Unused) return Fail(std::string(ErrCauseZero));
  if (p.CauseSize == 1) {
    if (OrigAddr != 0) return Fail(std::string(ErrOriginAddrFit));
  } else if (p.CauseSize != 2) {
    return Fail(std::string(ErrParam));
  }
  if (p.CommonAddrSize == 1) {
    // One octet carries 0-254. 255 is refused because 0xFF on the wire stands for the global
    // address, 0xFFFF here.
    if (CommonAddr >= 255 && CommonAddr != GlobalCommonAddr) return Fail(std::string(ErrParam));
  } else if (p.CommonAddrSize != 2) {
    return Fail(std::string(ErrParam));
  }
  size_t hdr = static_cast<size_t>(p.IdentifierSize());
  size_t objs = len_ - rd_;
  // A unit that went to the heap is refused whatever its present length.
  if (hdr + objs > ASDUSizeMax || !heap_.empty()) return Fail(ErrLengthOutOfRange());
  // With rd_ 4 and len_ 10, the last 6 octets move to the front and decoding restarts at them. The
  // ranges may overlap, hence memmove.
  if (rd_ != 0) {
    // Objects partly decoded: move the rest up behind the header.
    std::memmove(bootstrap_.data() + off_, bootstrap_.data() + off_ + rd_, objs);
    len_ = objs;
    rd_ = 0;
  }
  uint8_t* h = bootstrap_.data();
  size_t i = 0;
  h[i++] = Type;
  h[i++] = Variable.Value();
  h[i++] = Coa.Value();
  if (p.CauseSize == 2) h[i++] = OrigAddr;
  if (p.CommonAddrSize == 1) {
    h[i++] = CommonAddr == GlobalCommonAddr ? 0xFF : static_cast<uint8_t>(CommonAddr);
  } else {
    h[i++] = static_cast<uint8_t>(CommonAddr);
    h[i++] = static_cast<uint8_t>(CommonAddr >> 8);
  }
  return std::span<const uint8_t>(bootstrap_.data(), hdr + objs);
}

// The identifier is overwritten before the objects are checked, so after a failure there it
// already shows the received header.
Result<> ASDU::UnmarshalBinary(std::span<const uint8_t> data) {
  const auto& p = *params_;
  if (p.CauseSize < 1 || p.CauseSize > 2 || p.CommonAddrSize < 1 || p.CommonAddrSize > 2) {
    return Fail(std::string(ErrParam));
  }
  size_t hdr = static_cast<size_t>(p.IdentifierSize());
  // Covers every header read below, including the second address octet.
  if (data.size() < hdr) return Fail(std::string(ErrEOF));
  size_t i = 0;
  Type = static_cast<TypeID>(data[i++]);
  Variable = ParseVariableStruct(data[i++]);
  Coa = ParseCauseOfTransmission(data[i++]);
  OrigAddr = p.CauseSize == 2 ? data[i++] : 0;
  if (p.CommonAddrSize == 1) {
    CommonAddr = data[i] == 0xFF ? GlobalCommonAddr : data[i];
    ++i;
  } else {
    CommonAddr = static_cast<asdu::CommonAddr>(data[i] | (data[i + 1] << 8));
    i += 2;
  }
  off_ = hdr;
  rd_ = 0;
  len_ = 0;
  // Brings Base back to the unit's own buffer before the new objects are stored.
  heap_.clear();
  auto rest = data.subspan(i);
  if (!rest.empty()) std::memcpy(Grow(rest.size()), rest.data(), rest.size());
  return FixInfoObjSize();
}

Result<> ASDU::FixInfoObjSize() {
  auto size = GetInfoObjSize(Type);
  if (!size) return Fail(size.error());
  size_t ioa = params_->InfoObjAddrSize > 0 ? static_cast<size_t>(params_->InfoObjAddrSize) : 0;
  size_t n = Variable.Number;
  // A sequence has one address for all elements, otherwise each has its own. Three elements of
  // size 5 with 3-octet addresses need 3 + 15 = 18 octets in sequence and 3 * 8 = 24 otherwise.
  size_t need = Variable.IsSequence ? ioa + n * static_cast<size_t>(*size) : n * (ioa + static_cast<size_t>(*size));
  if (need == 0) return Fail(std::string(ErrInfoObjIndexFit));
  if (len_ < need) return Fail(std::string(ErrEOF));
  // Octets beyond the announced objects are dropped, so a loop that decodes until InfoObj is empty
  // ends at the right place.
  len_ = need;
  if (!heap_.empty() && len_ <= ASDUSizeMax - off_) {
    // Surplus cut: the objects fit the unit's own buffer again.
    std::memcpy(bootstrap_.data() + off_, heap_.data(), len_);
    heap_.clear();
  }
  return {};
}

ASDU& ASDU::AppendBytes(std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(Grow(b.size()), b.data(), b.size());
  return *this;
}

ASDU& ASDU::AppendUint16(uint16_t v) {
  uint8_t* p = Grow(2);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return *this;
}

// An address too large for the configured size is refused before anything is appended.
Result<> ASDU::AppendInfoObjAddr(InfoObjAddr addr) {
  switch (params_->InfoObjAddrSize) {
    case 1:
      if (addr > 0xFF) return Fail(std::string(ErrInfoObjAddrFit));
      AppendBytes({static_cast<uint8_t>(addr)});
      return {};
    case 2:
      if (addr > 0xFFFF) return Fail(std::string(ErrInfoObjAddrFit));
      AppendBytes({static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8)});
      return {};
    case 3:
      if (addr > 0xFFFFFF) return Fail(std::string(ErrInfoObjAddrFit));
      AppendBytes({static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16)});
      return {};
    default:
      return Fail(std::string(ErrParam));
  }
}

// Sends the bit pattern, low octet first: 1.0 is 0x3F800000, sent as 00 00 80 3F.
ASDU& ASDU::AppendFloat32(float f) { return AppendBitsString32(std::bit_cast<uint32_t>(f)); }

ASDU& ASDU::AppendBinaryCounterReading(const BinaryCounterReading& v) {
  AppendBitsString32(static_cast<uint32_t>(v.CounterReading));
  // Number in bits 0-4, flags above: sequence 3 with carry and invalid is 0x03 + 0x20 + 0x80 =
  // 0xA3.
  uint8_t q = v.SeqNumber & 0x1F;
  if (v.HasCarry) q |= 0x20;
  if (v.IsAdjusted) q |= 0x40;
  if (v.IsInvalid) q |= 0x80;
  return AppendBytes({q});
}

ASDU& ASDU::AppendBitsString32(uint32_t v) {
  return AppendBytes({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 24)});
}

ASDU& ASDU::AppendCP16Time2a(uint16_t msec) { return AppendUint16(msec); }

ASDU& ASDU::AppendCP24Time2a(const Time& t, const std::optional<Zone>& zone) {
  auto b = CP24Time2a(t, zone);
  return AppendBytes(b);
}

ASDU& ASDU::AppendCP56Time2a(const Time& t, const std::optional<Zone>& zone) {
  auto b = CP56Time2a(t, zone);
  return AppendBytes(b);
}

uint8_t ASDU::DecodeByte() { return Take(1)[0]; }

uint16_t ASDU::DecodeUint16() {
  auto b = Take(2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

InfoObjAddr ASDU::DecodeInfoObjAddr() {
  int n = params_->InfoObjAddrSize;
  if (n < 1 || n > 3) throw Fault(std::string(ErrParam));
  auto b = Take(static_cast<size_t>(n));
  InfoObjAddr a = 0;
  // Runs from the last octet to the first, since the low one is sent first: 01 02 03 gives
  // 0x030201.
  for (int i = n - 1; i >= 0; --i) a = (a << 8) | b[static_cast<size_t>(i)];
  return a;
}

float ASDU::DecodeFloat32() { return std::bit_cast<float>(DecodeBitsString32()); }

BinaryCounterReading ASDU::DecodeBinaryCounterReading() {
  // Read in a statement of its own, so the counter is taken before its status octet.
  int32_t v = static_cast<int32_t>(DecodeBitsString32());
  uint8_t q = DecodeByte();
  return BinaryCounterReading{v, static_cast<uint8_t>(q & 0x1F), (q & 0x20) != 0, (q & 0x40) != 0, (q & 0x80) != 0};
}

uint32_t ASDU::DecodeBitsString32() {
  auto b = Take(4);
  // Widened before shifting; a top octet of 0x80 or more would not fit an int shifted by 24.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

// The three octets are consumed even when the tag is invalid, so the next object still decodes
// from its start.
Time ASDU::DecodeCP24Time2a() { return ParseCP24Time2a(Take(3), params_->InfoObjTimeZone); }

Time ASDU::DecodeCP56Time2a() { return ParseCP56Time2a(Take(7), params_->InfoObjTimeZone); }

}  // namespace corvane::protocol::iec104::asdu
