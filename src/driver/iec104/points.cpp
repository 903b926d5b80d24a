/*
 * Translates between IEC 104 and the channel's points, without locks or state shared between
 * calls. ParseAddress turns address text into a type number, an object address and options; Decode
 * turns a received unit into updates keyed by type family and address; WriteCommand turns a set
 * text into one process command. The family numbers in kMnemonics and in Decode have to agree,
 * because PointKey joins the two sides through them. Schedule separately decides which periodic
 * request is due, and its caller has to report each attempt through Sent.
 */
#include "driver/iec104/points.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace corvane::driver::iec104 {

namespace {

// Changes ASCII letters only and leaves other bytes alone. Address parts pass through here, which
// is why later comparisons use upper-case words such as "SELECT" and "SQ".
std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Keeps empty pieces and returns at least one: "M_SP..X" gives "M_SP", "" and "X", and "" gives
// one empty piece. Part positions therefore stay fixed, and an empty object address reaches
// ParseInteger, which refuses it.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

// The whole text has to be a number: spaces, a leading '+' and trailing characters are refused.
// Trailing characters are tested before the range, so an oversized number followed by a letter is
// reported as invalid syntax.
template <typename T>
Result<T> ParseInteger(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return Failf("parse \"{}\": invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) return Failf("parse \"{}\": value out of range", s);
  return v;
}

// A signed integer with an optional sign, refused outside [lo, hi].
Result<int64_t> ParseRange(std::string_view s, int64_t lo, int64_t hi) {
  std::string_view digits = s;
  // from_chars accepts '-' but not '+', so the plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto v = ParseInteger<int64_t>(digits);
  if (!v) return Fail(v.error());
  if (*v < lo || *v > hi) return Failf("parse \"{}\": value out of range", s);
  return *v;
}

struct Mnemonic {
  std::string_view text;
  uint8_t type;
};
// Monitored families carry the number that Decode passes to each (1, 3, 5 up to 15); command
// families carry 45 to 51, the range WriteCommand accepts.
constexpr Mnemonic kMnemonics[] = {
    {"M_SP", 1},     {"M_DP", 3},     {"M_ST", 5},     {"M_BO", 7},  {"M_ME_NV", 9},  {"M_ME_SV", 11},
    {"M_ME_FV", 13}, {"M_IT", 15},    {"C_SC", 45},    {"C_DC", 46}, {"C_RC", 47},    {"C_SE_NV", 48},
    {"C_SE_SV", 49}, {"C_SE_FV", 50}, {"C_BO", 51},
};

bool HasDotDigit(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') return true;
  return false;
}

bool IsDate(PointType t) { return t == PointType::Date || t == PointType::DateTime; }

}  // namespace

// The time-tagged variants of a type share its family number, so a single point at address 100 has
// the key "1.100" whether or not it arrives with a time.
std::string PointKey(uint64_t type_id, uint64_t ioa) { return fmt::format("{}.{}", type_id, ioa); }

// Reads type, object address, sub type, option and time mark, separated by dots and in either
// case. "c_sc.100.select.shortpulse.timestamp" gives TypeID 45, InfoAddr 100, SubType "SELECT",
// Option "SHORTPULSE" and WriteWithTime true. Text with fewer than three parts is no error: the
// address comes back as constructed.
Result<PointAddress> ParseAddress(std::string_view addr, std::string_view point_type) {
  PointAddress p;
  auto parts = Split(Upper(addr), '.');
  if (parts.size() < 3) return p;
  bool known = false;
  for (const auto& m : kMnemonics) {
    if (parts[0] == m.text) {
      p.TypeID = m.type;
      known = true;
    }
  }
  if (!known) return Failf("typeID not supported: {}", parts[0]);
  auto ioa = ParseInteger<uint64_t>(parts[1]);
  if (!ioa) return Fail(ioa.error());
  p.InfoAddr = *ioa;
  p.SubType = parts[2];
  // For bit strings the fourth part is a bit number and is read for bool points alone:
  // "M_BO.20.VALUE.5" gives BitOffset 5. Option and WriteWithTime are not set for this type.
  if (p.TypeID == 7) {
    if (point_type == "bool" && parts.size() >= 4 && HasDotDigit(addr)) {
      auto bit = ParseInteger<int64_t>(parts[3]);
      if (!bit) return Fail(bit.error());
      p.BitOffset = *bit;
    }
    return p;
  }
  if (parts.size() >= 4) p.Option = parts[3];
  if (parts.size() >= 5 && parts[4] == "TIMESTAMP") p.WriteWithTime = true;
  return p;
}

// No flags means good. The invalid flag makes the value bad whatever else is set, overflow does so
// when it stands alone, and other combinations are uncertain.
uint16_t QualityOf(asdu::QualityDescriptor qds) {
  if (qds == 0) return QualityGood;
  if ((qds & asdu::QDSInvalid) != 0 || qds == asdu::QDSOverflow) return QualityBad;
  return QualityUncertain;
}

Received Decode(asdu::ASDU& a, const FindPoint& find) {
  Received r;
  // Shared loop of the type cases: an object whose key has no point goes to Missing, and each
  // other one yields an Update that map fills in. map may leave fields unset, and unset fields
  // leave the point as it was.
  auto each = [&](auto&& objects, uint8_t family, auto&& map) {
    for (auto& o : objects) {
      std::string key = PointKey(family, o.Ioa);
      auto pv = find(key);
      if (!pv) {
        r.Missing.push_back(std::move(key));
        continue;
      }
      Update u;
      u.Key = std::move(key);
      map(o, *pv, u);
      r.Updates.push_back(std::move(u));
    }
  };
  // Date points of the measured families take the object's time; an unset time is bad quality.
  auto timed = [](const auto& o, Update& u) {
    u.Val = Value(o.Time);
    u.Quality = o.Time.IsZero() ? QualityBad : QualityOf(o.Qds);
  };
  switch (a.Type) {
    case asdu::M_SP_NA_1: case asdu::M_SP_TA_1: case asdu::M_SP_TB_1:
      r.Supported = true;
      r.FamilyLine = "解析单点信息";
      // A point that is neither bool nor a date gets the quality but no value.
      each(asdu::GetSinglePoint(a), 1, [](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) {
          u.Val = Value(o.Time);
        } else if (p.Type == PointType::Bool) {
          u.Bool = o.Value;
        }
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_DP_NA_1: case asdu::M_DP_TA_1: case asdu::M_DP_TB_1:
      r.Supported = true;
      r.FamilyLine = "解析双点信息";
      each(asdu::GetDoublePoint(a), 3, [](const auto& o, const PointView& p, Update& u) {
        // The double point state goes out as its number, not as a bool, since it has more than two
        // states.
        u.Val = IsDate(p.Type) ? Value(o.Time) : Value(static_cast<uint8_t>(o.Value));
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_ST_NA_1: case asdu::M_ST_TA_1: case asdu::M_ST_TB_1:
      // Step positions: the position (-64..63) as an integer with the quality of its QDS.
      r.Supported = true;
      each(asdu::GetStepPosition(a), 5, [&](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) return timed(o, u);
        u.Val = Value(static_cast<int8_t>(o.Value.Val));
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_BO_NA_1: case asdu::M_BO_TA_1: case asdu::M_BO_TB_1:
      r.Supported = true;
      r.FamilyLine = "解析比特位串信息";
      each(asdu::GetBitString32(a), 7, [&](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) return timed(o, u);
        // A point of another type gets an empty update, so neither its value nor its quality
        // changes. For a bool point with offset 5, a received 0x20 reads true and 0x1F reads
        // false.
        if (p.Type != PointType::Bool) return;
        // Offsets outside 0-31 (negative ones included) read false.
        u.Bool = p.BitOffset >= 0 && p.BitOffset < 32 && ((o.Value >> p.BitOffset) & 1u) != 0;
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_ME_NA_1: case asdu::M_ME_TA_1: case asdu::M_ME_ND_1: case asdu::M_ME_TD_1: {
      r.Supported = true;
      r.FamilyLine = "解析遥测规一化值";
      auto objects = asdu::GetMeasuredValueNormal(a);
      // Recorded separately because an empty unit produces neither updates nor missing keys for
      // the caller to log.
      r.EmptyNormalized = objects.empty();
      each(objects, 9, [&](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) return timed(o, u);
        u.Val = Value(o.Value.Float64());
        u.Quality = QualityOf(o.Qds);
      });
      break;
    }
    case asdu::M_ME_NB_1: case asdu::M_ME_TB_1: case asdu::M_ME_TE_1:
      r.Supported = true;
      r.FamilyLine = "解析遥测标度化值";
      each(asdu::GetMeasuredValueScaled(a), 11, [&](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) return timed(o, u);
        u.Val = Value(o.Value);
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_ME_NC_1: case asdu::M_ME_TC_1: case asdu::M_ME_TF_1:
      r.Supported = true;
      r.FamilyLine = "解析遥测短浮点数";
      each(asdu::GetMeasuredValueFloat(a), 13, [&](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) return timed(o, u);
        u.Val = Value(o.Value);
        u.Quality = QualityOf(o.Qds);
      });
      break;
    case asdu::M_IT_NA_1: case asdu::M_IT_TA_1: case asdu::M_IT_TB_1:
      r.Supported = true;
      r.FamilyLine = "解析累计量信息";
      // Counters have their own validity flag in place of the quality descriptor, so the quality
      // is good or bad, never uncertain. Sub type "SQ" picks the sequence number instead of the
      // reading. A date point with a set time keeps its present quality.
      each(asdu::GetIntegratedTotals(a), 15, [](const auto& o, const PointView& p, Update& u) {
        if (IsDate(p.Type)) {
          u.Val = Value(o.Time);
          if (o.Time.IsZero()) u.Quality = QualityBad;
          return;
        }
        if (p.SubType == "SQ") {
          u.Val = Value(static_cast<uint8_t>(o.Value.SeqNumber));
        } else {
          u.Val = Value(static_cast<int32_t>(o.Value.CounterReading));
        }
        u.Quality = o.Value.IsInvalid ? QualityBad : QualityGood;
      });
      break;
    default:
      break;
  }
  return r;
}

// Sends one command for the text, after checking that the text fits the command type; text that
// does not fit is refused before anything is sent. Types 58 to 64 are first brought down to 45 to
// 51, so 58 is handled as 45. Other types, such as the monitored ones, return success and send
// nothing.
Result<> WriteCommand(asdu::Connect& c, const PointAddress& p, std::string_view text, asdu::CommonAddr ca,
                      const Time& now) {
  uint8_t base = p.TypeID >= 58 && p.TypeID <= 64 ? static_cast<uint8_t>(p.TypeID - 13) : p.TypeID;
  if (base < 45 || base > 51) return {};
  asdu::CauseOfTransmission coa{false, false, asdu::Unused};
  bool select = false;
  // Only SELECT sets the select flag. DESELECT differs by its cause, and the two value forms
  // activate without the flag.
  if (p.SubType == "SELECT") {
    coa.Cause = asdu::Activation;
    select = true;
  } else if (p.SubType == "DESELECT") {
    coa.Cause = asdu::Deactivation;
  } else if (p.SubType == "DIRECTVALUE" || p.SubType == "SELECTEXECUTEVALUE") {
    coa.Cause = asdu::Activation;
  }
  uint8_t qual = asdu::QOCNoAdditionalDefinition;
  if (p.Option == "SHORTPULSE") qual = asdu::QOCShortPulseDuration;
  if (p.Option == "LONGPULSE") qual = asdu::QOCLongPulseDuration;
  if (p.Option == "PERSISTENT") qual = asdu::QOCPersistentOutput;
  // The time-tagged form of a command lies 13 above the plain one: 45 becomes 58 and 51 becomes
  // 64.
  const auto type = static_cast<asdu::TypeID>(p.WriteWithTime ? base + 13 : base);
  const auto ioa = static_cast<asdu::InfoObjAddr>(p.InfoAddr);
  // The pulse option reaches single, double and step commands through qoc; set points take just
  // the select flag.
  const asdu::QualifierOfCommand qoc{qual, select};
  const asdu::QualifierOfSetpointCmd qos{0, select};

  switch (base) {
    case asdu::C_SC_NA_1: {
      // The text has to match one of these spellings exactly; "yes", "tRUE" or " 1" is refused.
      static constexpr std::string_view on[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view off[] = {"0", "f", "F", "FALSE", "false", "False"};
      std::optional<bool> b;
      for (auto s : on)
        if (text == s) b = true;
      for (auto s : off)
        if (text == s) b = false;
      if (!b) return Wrap("parse bool value error", Error(fmt::format("parse \"{}\": invalid syntax", text)));
      if (auto r = asdu::SingleCmd(c, type, coa, ca, {ioa, *b, qoc, now}); !r) return Wrap("execute single cmd error", r.error());
      return {};
    }
    case asdu::C_DC_NA_1:
    case asdu::C_RC_NA_1: {
      // The state field holds 0-3; anything else would be cut down to another state.
      auto v = ParseRange(text, 0, 3);
      if (!v) return Wrap("parse int value error", v.error());
      auto state = static_cast<uint8_t>(*v);
      Result<> r = base == asdu::C_DC_NA_1 ? asdu::DoubleCmd(c, type, coa, ca, {ioa, state, qoc, now})
                                           : asdu::StepCmd(c, type, coa, ca, {ioa, state, qoc, now});
      if (!r) return Wrap(base == asdu::C_DC_NA_1 ? "execute double cmd error" : "execute step cmd error", r.error());
      return {};
    }
    case asdu::C_SE_NA_1:
    case asdu::C_SE_NB_1: {
      // Both set point forms take the raw 16-bit integer. For a normalized one, half of full scale
      // is written as "16384", while "0.5" is refused as invalid syntax.
      auto v = ParseRange(text, -32768, 32767);
      if (!v) return Wrap("parse int value error", v.error());
      auto raw = static_cast<int16_t>(*v);
      if (base == asdu::C_SE_NA_1) {
        if (auto r = asdu::SetpointCmdNormal(c, type, coa, ca, {ioa, asdu::Normalize{raw}, qos, now}); !r) {
          return Wrap("execute set point cmd normal error", r.error());
        }
      } else if (auto r = asdu::SetpointCmdScaled(c, type, coa, ca, {ioa, raw, qos, now}); !r) {
        return Wrap("execute set point cmd scaled error", r.error());
      }
      return {};
    }
    case asdu::C_SE_NC_1: {
      std::string s(text);
      char* end = nullptr;
      errno = 0;
      // strtod needs a terminated string, hence the copy. Empty text is not parsed and leaves end
      // null, so the next test checks for it first.
      double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) {
        return Wrap("parse float32 value error", Error(fmt::format("parse \"{}\": invalid syntax", text)));
      }
      // NaN and infinities are refused, as is a finite number beyond the float range.
      if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
        return Wrap("parse float32 value error", Error(fmt::format("parse \"{}\": value out of range", text)));
      }
      if (auto r = asdu::SetpointCmdFloat(c, type, coa, ca, {ioa, static_cast<float>(d), qos, now}); !r) {
        return Wrap("execute set point cmd float error", r.error());
      }
      return {};
    }
    default: {  // C_BO_NA_1
      // Signed or unsigned 32-bit patterns (-1 is all bits set); wider numbers are refused.
      auto v = ParseRange(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max());
      if (!v) return Wrap("parse uint32 value error", v.error());
      auto bits = static_cast<uint32_t>(*v);
      // A bit string command carries no qualifier, so neither the select flag nor the pulse option
      // takes part; the sub type acts through the cause alone.
      if (auto r = asdu::BitsString32Cmd(c, type, coa, ca, {ioa, bits, now}); !r) {
        return Wrap("execute bits string 32 cmd error", r.error());
      }
      return {};
    }
  }
}

// An interval of zero or less switches the request off. One that has no recorded time is due at
// once; otherwise it is due when the full interval has passed, so 600 s after a send at 100 s
// means 700 s.
bool Schedule::IsDue(int64_t interval_s, const std::optional<Clock::time_point>& last, Clock::time_point now) {
  return interval_s > 0 && (!last || now - *last >= std::chrono::seconds(interval_s));
}

// Returns the first due request in a fixed order. With three long intervals and successful sends,
// the first tick interrogates, the second reads the counters and the third sets the clock.
Schedule::Request Schedule::Due(Clock::time_point now) const {
  if (IsDue(gi_, last_gi_, now)) return Request::Interrogation;
  if (IsDue(ci_, last_ci_, now)) return Request::CounterInterrogation;
  if (IsDue(sync_, last_sync_, now)) return Request::ClockSync;
  return Request::None;
}

// A failed interrogation is not recorded, so it stays due on the next tick and goes ahead of the
// other two. Counter and clock requests are recorded even on failure and wait a whole interval
// before the next try.
void Schedule::Sent(Request r, Clock::time_point now, bool ok) {
  switch (r) {
    case Request::Interrogation:
      if (ok) last_gi_ = now;
      break;
    case Request::CounterInterrogation: last_ci_ = now; break;
    case Request::ClockSync: last_sync_ = now; break;
    case Request::None: break;
  }
}

}  // namespace corvane::driver::iec104
