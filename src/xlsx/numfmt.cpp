// The displayed text of numeric cells: General, fixed decimals, grouping, percent, scientific,
// literal text around the digits, and date and time formats. Fractions ("# ?/?") show as General.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/time.h"
#include "xlsx/reader.h"

namespace corvane::xlsx {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

std::optional<double> ParseNumber(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string_view s = raw;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Up to 15 significant digits; integers below 10^15 in full; no trailing zeros.
std::string General(double v) {
  if (v == 0) return "0";
  if (std::fabs(v) < 1e15 && std::floor(v) == v) return fmt::format("{:.0f}", v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  std::string s(buf);
  auto e = s.find('E');
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  std::string exp = e == std::string::npos ? "" : s.substr(e);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  return mant + exp;
}

// One format section split into pieces: literal text and format characters.
struct Piece {
  bool literal = false;
  std::string text;  // literal text, or one format character run
};

// Splits the code into sections at ";" outside quotes, brackets and escapes.
std::vector<std::string> Sections(std::string_view code) {
  std::vector<std::string> out(1);
  bool quoted = false, bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      out.back() += c;
      if (c == '"') quoted = false;
      continue;
    }
    if (bracket) {
      out.back() += c;
      if (c == ']') bracket = false;
      continue;
    }
    if (c == '\\' && i + 1 < code.size()) {
      out.back() += c;
      out.back() += code[++i];
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[') bracket = true;
    if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

struct Parsed {
  std::vector<Piece> pieces;
  bool elapsed_hours = false;
  bool text_section = false;  // holds "@"
};

// Tokenises one section: quoted text, escaped characters, "_x" (a blank), "*x" (fill: nothing)
// and bracketed parts (colours, locales, conditions; [h] [m] [s] become elapsed time).
Parsed Tokenise(std::string_view s) {
  Parsed p;
  auto lit = [&](std::string_view t) {
    if (!p.pieces.empty() && p.pieces.back().literal) p.pieces.back().text += t;
    else p.pieces.push_back(Piece{true, std::string(t)});
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      auto end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();
      lit(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\' && i + 1 < s.size()) {
      lit(s.substr(++i, 1));
    } else if (c == '_' && i + 1 < s.size()) {
      lit(" ");
      ++i;
    } else if (c == '*' && i + 1 < s.size()) {
      ++i;
    } else if (c == '[') {
      auto end = s.find(']', i);
      if (end == std::string_view::npos) end = s.size();
      std::string inner(s.substr(i + 1, end - i - 1));
      std::string up;
      for (char ch : inner) up += Upper(ch);
      if (!up.empty() && up.find_first_not_of(up.front()) == std::string::npos &&
          (up.front() == 'H' || up.front() == 'M' || up.front() == 'S')) {
        if (up.front() == 'H') p.elapsed_hours = true;
        p.pieces.push_back(Piece{false, "[" + inner + "]"});
      }
      i = end;
    } else if (c == '@') {
      p.text_section = true;
      lit("@");
    } else if (std::string_view("0#?.,%Ee+-/").find(c) != std::string_view::npos ||
               std::string_view("yYmMdDhHsSaApP").find(c) != std::string_view::npos) {
      // Format characters; AM/PM and A/P are taken as one piece.
      if ((c == 'A' || c == 'a') && (EqualsNoCase(s.substr(i, 5), "AM/PM"))) {
        p.pieces.push_back(Piece{false, "AM/PM"});
        i += 4;
      } else if ((c == 'A' || c == 'a') && EqualsNoCase(s.substr(i, 3), "A/P")) {
        p.pieces.push_back(Piece{false, "A/P"});
        i += 2;
      } else if (std::string_view("aApP").find(c) != std::string_view::npos) {
        lit(s.substr(i, 1));
      } else {
        p.pieces.push_back(Piece{false, std::string(1, c)});
      }
    } else {
      lit(s.substr(i, 1));
    }
  }
  return p;
}

bool IsDateChar(char c) {
  c = Upper(c);
  return c == 'Y' || c == 'M' || c == 'D' || c == 'H' || c == 'S';
}

bool IsDate(const Parsed& p) {
  for (const auto& pc : p.pieces) {
    if (!pc.literal && (IsDateChar(pc.text.front()) || pc.text.front() == '[' || pc.text == "AM/PM" || pc.text == "A/P")) {
      return true;
    }
  }
  return false;
}

// ---- dates ---------------------------------------------------------------------------------

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Largest serial that has a date: 9999-12-31 (Excel shows nothing later as a date).
constexpr double kMaxDateSerial = 2958466;

std::string FormatDate(double v, const Parsed& p, bool date1904) {
  if (v < 0 || v >= kMaxDateSerial) return General(v);
  // Whole milliseconds of the serial, then the calendar day and the time of day.
  double ms_total = std::round(v * 86400000.0);
  int64_t days = static_cast<int64_t>(std::floor(ms_total / 86400000.0));
  int64_t ms = static_cast<int64_t>(ms_total) - days * 86400000;
  int64_t unix_days;
  bool fake_leap = false;  // serial 60 is 1900-02-29 in the 1900 system
  if (date1904) {
    unix_days = days - 24107;  // 1904-01-01 is serial 0
  } else if (days == 60) {
    fake_leap = true;
    unix_days = -25509;  // shown as 1900-02-29
  } else if (days < 60) {
    unix_days = days - 25568;  // serial 1 is 1900-01-01
  } else {
    unix_days = days - 25569;  // 1899-12-30 is serial 0 from March 1900 on
  }
  CivilDate cv = DateFromDays(unix_days);
  if (fake_leap) cv = CivilDate{1900, 2, 29};
  const auto weekday = std::chrono::weekday{std::chrono::sys_days{std::chrono::days{unix_days}}}.c_encoding();
  int64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, millis = ms % 1000;

  bool ampm = false;
  for (const auto& pc : p.pieces) ampm |= !pc.literal && (pc.text == "AM/PM" || pc.text == "A/P");

  // Merge runs of the same letter into tokens.
  struct Tok {
    bool literal;
    std::string text;
  };
  std::vector<Tok> toks;
  for (const auto& pc : p.pieces) {
    if (pc.literal) {
      toks.push_back({true, pc.text});
      continue;
    }
    char c = Upper(pc.text.front());
    if (!toks.empty() && !toks.back().literal && pc.text.size() == 1 && IsDateChar(c) &&
        Upper(toks.back().text.front()) == c && toks.back().text.size() < 5 && toks.back().text[0] != '[') {
      toks.back().text += c;
    } else {
      std::string t = pc.text;
      if (t.size() == 1) t[0] = Upper(t[0]);
      toks.push_back({false, t});
    }
  }
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    const auto& t = toks[i];
    if (t.literal) {
      out += t.text;
      continue;
    }
    const std::string& s = t.text;
    char c = s.front();
    size_t n = s.size();
    if (c == '[') {
      // Elapsed time: [h] [mm] [ss].
      char e = Upper(s.size() > 1 ? s[1] : ' ');
      size_t w = s.size() - 2;
      int64_t total = e == 'H' ? days * 24 + hours : e == 'M' ? (days * 24 + hours) * 60 + minutes
                                                              : ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
      out += fmt::format("{:0{}}", total, w);
      continue;
    }
    if (c == 'Y') {
      out += n <= 2 ? fmt::format("{:02}", cv.year % 100) : fmt::format("{:04}", cv.year);
    } else if (c == 'M') {
      // Minutes after an hour token or before a seconds token, else the month.
      bool minute = false;
      for (size_t k = i; k-- > 0;) {
        if (toks[k].literal) continue;
        char pc = Upper(toks[k].text.front());
        minute = pc == 'H' || (pc == '[' && Upper(toks[k].text[1]) == 'H');
        break;
      }
      for (size_t k = i + 1; !minute && k < toks.size(); ++k) {
        if (toks[k].literal) continue;
        minute = Upper(toks[k].text.front()) == 'S';
        break;
      }
      if (minute && n <= 2) {
        out += n == 2 ? fmt::format("{:02}", minutes) : fmt::format("{}", minutes);
      } else if (n == 1) {
        out += fmt::format("{}", cv.month);
      } else if (n == 2) {
        out += fmt::format("{:02}", cv.month);
      } else if (n == 3) {
        out += std::string(kMonths[cv.month - 1]).substr(0, 3);
      } else if (n == 4) {
        out += kMonths[cv.month - 1];
      } else {
        out += kMonths[cv.month - 1][0];
      }
    } else if (c == 'D') {
      if (n == 1) out += fmt::format("{}", cv.day);
      else if (n == 2) out += fmt::format("{:02}", cv.day);
      else if (n == 3) out += std::string(kDays[weekday]).substr(0, 3);
      else out += kDays[weekday];
    } else if (c == 'H') {
      int64_t h = hours;
      if (ampm) h = h % 12 == 0 ? 12 : h % 12;
      out += n >= 2 ? fmt::format("{:02}", h) : fmt::format("{}", h);
    } else if (c == 'S') {
      out += n >= 2 ? fmt::format("{:02}", seconds) : fmt::format("{}", seconds);
      // Fractions of a second: "." and zeros right after the seconds.
      if (i + 2 < toks.size() && !toks[i + 1].literal && toks[i + 1].text == "." && toks[i + 2].text == "0") {
        size_t digits = 0;
        size_t k = i + 2;
        while (k < toks.size() && !toks[k].literal && toks[k].text == "0" && digits < 3) {
          ++digits;
          ++k;
        }
        out += '.';
        out += fmt::format("{:03}", millis).substr(0, digits);
        i = k - 1;
      }
    } else if (s == "AM/PM") {
      out += hours < 12 ? "AM" : "PM";
    } else if (s == "A/P") {
      out += hours < 12 ? "A" : "P";
    } else {
      out += s;
    }
  }
  return out;
}

// ---- numbers -------------------------------------------------------------------------------

std::string Group(std::string digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    size_t left = n - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

std::string FormatPlain(double v, const Parsed& p, bool with_sign) {
  // The digit placeholders form one run; literals before and after it are kept in place.
  size_t first = p.pieces.size(), last = 0;
  for (size_t i = 0; i < p.pieces.size(); ++i) {
    const auto& pc = p.pieces[i];
    if (pc.literal) continue;
    char c = pc.text.front();
    if (c == '0' || c == '#' || c == '?' || c == '.' || c == ',' || c == 'E' || c == 'e' || c == '+' || c == '-') {
      if (c == '+' || c == '-') {
        // Signs count only inside an exponent.
        if (i == 0 || p.pieces[i - 1].literal || Upper(p.pieces[i - 1].text.front()) != 'E') continue;
      }
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == p.pieces.size()) {
    // No digits: the literal text alone (with "%" applied, nothing to show).
    std::string out;
    for (const auto& pc : p.pieces) out += pc.text;
    return out;
  }
  int percent = 0;
  for (const auto& pc : p.pieces) percent += !pc.literal && pc.text == "%";
  int int_zeros = 0, dec_zeros = 0, dec_all = 0, exp_zeros = 0;
  bool point = false, grouping = false, sci = false, exp_plus = false, digit_seen = false;
  int trailing_commas = 0;
  for (size_t i = first; i <= last; ++i) {
    const auto& pc = p.pieces[i];
    if (pc.literal) continue;
    char c = pc.text.front();
    if (sci) {
      if (c == '+') exp_plus = true;
      if (c == '0' || c == '#') ++exp_zeros;
      continue;
    }
    if (c == 'E' || c == 'e') {
      sci = true;
    } else if (c == '.') {
      point = true;
    } else if (c == ',') {
      if (!point) ++trailing_commas;
    } else if (c == '0' || c == '#' || c == '?') {
      if (trailing_commas > 0 && digit_seen && !point) grouping = true;
      trailing_commas = 0;
      digit_seen = true;
      if (point) {
        ++dec_all;
        if (c == '0') dec_zeros = dec_all;
      } else if (c == '0') {
        ++int_zeros;
      }
    }
  }
  double x = std::fabs(v);
  for (int i = 0; i < percent; ++i) x *= 100;
  for (int i = 0; i < trailing_commas; ++i) x /= 1000;

  std::string number;
  if (sci) {
    int e = 0;
    double m = x;
    if (m != 0) {
      e = static_cast<int>(std::floor(std::log10(m)));
      m = x / std::pow(10.0, e);
      std::string r = fmt::format("{:.{}f}", m, dec_all);
      if (r.rfind("10", 0) == 0) {  // rounding reached 10
        ++e;
        m /= 10;
      }
    }
    std::string mant = fmt::format("{:.{}f}", m, dec_all);
    if (dec_all > dec_zeros) {
      while (mant.size() > 1 && mant.back() == '0' && static_cast<int>(mant.size() - mant.find('.') - 1) > dec_zeros) {
        mant.pop_back();
      }
    }
    if (!point) mant = mant.substr(0, mant.find('.'));
    number = mant + "E" + (e < 0 ? "-" : (exp_plus ? "+" : "")) + fmt::format("{:0{}}", std::abs(e), std::max(exp_zeros, 1));
  } else {
    std::string s = fmt::format("{:.{}f}", x, dec_all);
    std::string ip = s.substr(0, s.find('.'));
    std::string fp = s.find('.') == std::string::npos ? "" : s.substr(s.find('.') + 1);
    while (static_cast<int>(fp.size()) > dec_zeros && !fp.empty() && fp.back() == '0') fp.pop_back();
    if (ip == "0" && int_zeros == 0) ip.clear();
    while (static_cast<int>(ip.size()) < int_zeros) ip.insert(ip.begin(), '0');
    if (grouping) ip = Group(ip);
    number = ip;
    if (point) number += "." + fp;
  }
  bool zero = number.find_first_not_of("0.,E+-") == std::string::npos;
  std::string out;
  for (size_t i = 0; i < first; ++i) out += p.pieces[i].text;
  if (with_sign && v < 0 && !zero) out += '-';
  out += number;
  for (size_t i = last + 1; i < p.pieces.size(); ++i) out += p.pieces[i].text;
  return out;
}

}  // namespace

std::string_view BuiltinNumberFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";  // "# ??/??" without a trigraph
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return {};
  }
}

std::string FormatNumber(std::string_view raw, std::string_view code, bool date1904) {
  auto parsed = ParseNumber(raw);
  if (!parsed) return std::string(raw);
  double v = *parsed;
  if (code.empty() || EqualsNoCase(code, "General")) return General(v);
  auto sections = Sections(code);
  // Positive;negative;zero;text — the negative section shows the value without its sign.
  size_t pick = 0;
  bool with_sign = true;
  if (v < 0 && sections.size() >= 2 && !sections[1].empty()) {
    pick = 1;
    with_sign = false;
  } else if (v == 0 && sections.size() >= 3 && !sections[2].empty()) {
    pick = 2;
  }
  Parsed p = Tokenise(sections[pick]);
  if (p.text_section || EqualsNoCase(sections[pick], "General")) return General(v);
  if (IsDate(p)) return FormatDate(v, p, date1904);
  for (const auto& pc : p.pieces) {
    if (!pc.literal && pc.text == "/") return General(v);  // fractions
  }
  return FormatPlain(v, p, with_sign);
}

}  // namespace corvane::xlsx
