/*
 * Turns a MySQL data source name into a MySQLDsn and back into text, and reads typed settings out
 * of its parameters. ParseMySQLDsn splits the text at its last slash, fills in network, address
 * and port defaults, and checks "tls" and "loc"; the other parameters are stored unchecked. Their
 * getters interpret them on each call, so a bad number or duration there gives a default instead
 * of an error. FormatDsn is the shared way back to text, with or without the password.
 */
#include "db/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "util/url.h"

namespace corvane::db {

namespace {

// A missing parameter and one that ParseDuration refuses both give def, so a mistyped time-out
// goes unreported. "0" does parse and is returned as zero, not as def.
std::chrono::milliseconds DurationParam(const MySQLDsn& d, const char* key, std::chrono::milliseconds def) {
  auto it = d.params.find(key);
  if (it == d.params.end()) return def;
  auto v = ParseDuration(it->second);
  return v ? *v : def;
}

}  // namespace

// Adds up number-and-unit groups in milliseconds: "1h30m" gives 1 * 3600000 + 30 * 60000 =
// 5400000. Groups may come in any order, and one leading sign applies to the whole sum.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Failf("time: invalid duration \"{}\"", text);
  // Zero is the one number accepted without a unit; "5" ends in the missing-unit error below.
  if (s == "0") return std::chrono::milliseconds(0);
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double total_ms = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return Failf("time: invalid duration \"{}\"", text);
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, num);
    // The scan above also takes repeated dots. For "1.2.3s" from_chars stops at the second dot, so
    // p falls short of the end and the text is refused.
    if (ec != std::errc() || p != s.data() + n) return Failf("time: invalid duration \"{}\"", text);
    s.remove_prefix(n);
    // The unit runs up to the next digit or dot, so "ms" is taken whole and never read as "m"
    // followed by "s".
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "ns") scale = 1e-6;
    else if (unit == "us" || unit == "µs") scale = 1e-3;
    else if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60000;
    else if (unit == "h") scale = 3600000;
    else if (unit.empty()) return Failf("time: missing unit in duration \"{}\"", text);
    else return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    total_ms += num * scale;
  }
  // Keeps the sum far inside the int64_t range, so neither the rounding nor the negation below can
  // overflow.
  if (total_ms > 9.2e15) return Failf("time: invalid duration \"{}\"", text);
  // Parts of a millisecond are rounded, not cut: "1.5ms" gives 2 and "400us" gives 0.
  auto ms = static_cast<int64_t>(std::llround(total_ms));
  return std::chrono::milliseconds(neg ? -ms : ms);
}

// "db:3306" gives "db" and "[::1]:3306" gives "::1". A socket path has no host, so other networks
// give "".
std::string MySQLDsn::host() const {
  if (net != "tcp") return "";
  std::string_view a = address;
  if (!a.empty() && a[0] == '[') {
    auto e = a.find(']');
    return std::string(a.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  auto c = a.rfind(':');
  return std::string(c == std::string_view::npos ? a : a.substr(0, c));
}

unsigned MySQLDsn::port() const {
  if (net != "tcp") return 0;
  std::string_view a = address;
  auto close = a.rfind(']');
  auto c = a.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address: in "[::1]" the last colon is at
  // 2 and the bracket at 4, so no port was given.
  if (c == std::string_view::npos || (close != std::string_view::npos && c < close)) return 3306;
  unsigned p = 0;
  auto sv = a.substr(c + 1);
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), p);
  // Trailing characters, 0 and values above 65535 fall back to 3306 without an error.
  if (ec != std::errc() || ptr != sv.data() + sv.size() || p == 0 || p > 65535) return 3306;
  return p;
}

std::string MySQLDsn::charset() const {
  auto it = params.find("charset");
  if (it == params.end() || it->second.empty()) return "utf8";
  // The Go driver accepts a list ("utf8mb4,utf8") and takes the first the server knows; the first.
  auto comma = it->second.find(',');
  // With no comma the count is npos, which keeps the whole value.
  return it->second.substr(0, comma);
}

// The match is exact. The connection uses the answer both for writing times and for reading them,
// so the two directions agree.
bool MySQLDsn::utc() const {
  auto it = params.find("loc");
  return it != params.end() && it->second == "UTC";
}

std::chrono::milliseconds MySQLDsn::connect_timeout() const {
  return DurationParam(*this, "timeout", std::chrono::seconds(10));
}
std::chrono::milliseconds MySQLDsn::read_timeout() const {
  return DurationParam(*this, "readTimeout", std::chrono::seconds(60));
}
std::chrono::milliseconds MySQLDsn::write_timeout() const {
  return DurationParam(*this, "writeTimeout", std::chrono::seconds(60));
}

std::string MySQLDsn::tls() const {
  auto it = params.find("tls");
  return it == params.end() ? "" : it->second;
}

std::string MySQLDsn::collation() const {
  auto it = params.find("collation");
  return it == params.end() ? "" : it->second;
}

// The whole value has to be a plain decimal number; "16M" leaves characters over and gives 0, as a
// missing parameter does.
unsigned long MySQLDsn::max_allowed_packet() const {
  auto it = params.find("maxAllowedPacket");
  if (it == params.end()) return 0;
  unsigned long n = 0;
  auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  return ec == std::errc() && ptr == it->second.data() + it->second.size() ? n : 0;
}

namespace {
// Parameters come out in the key order of the map, not in the order they were written. Their
// values are encoded again because ParseMySQLDsn decodes them.
std::string FormatDsn(const MySQLDsn& d, bool redact) {
  std::string out;
  if (!d.user.empty() || !d.password.empty()) {
    out += d.user;
    if (!d.password.empty()) out += ":" + (redact ? std::string("****") : d.password);
    out += "@";
  }
  out += d.net;
  if (!d.address.empty()) out += "(" + d.address + ")";
  out += "/" + d.database;
  char sep = '?';
  for (const auto& [k, v] : d.params) {
    out += sep;
    out += k + "=" + PercentEncode(v);
    sep = '&';
  }
  return out;
}
}  // namespace

std::string MySQLDsn::Format() const { return FormatDsn(*this, false); }
std::string MySQLDsn::Redacted() const { return FormatDsn(*this, true); }

Result<MySQLDsn> ParseMySQLDsn(std::string_view dsn) {
  MySQLDsn cfg;
  cfg.net.clear();
  bool found_slash = false;
  // Searches from the right because a password or socket path may hold slashes itself, as in
  // "u:p@unix(/run/mysqld/mysqld.sock)/iot". It follows that a slash in a parameter value has to
  // be percent-encoded.
  for (size_t ii = dsn.size(); ii-- > 0;) {
    if (dsn[ii] != '/') continue;
    found_slash = true;
    const size_t i = ii;
    if (i > 0) {
      // [user[:password]@][net[(addr)]]: the last '@' before the slash ends the credentials.
      size_t j = std::string_view::npos;
      for (size_t p = i; p-- > 0;) {
        if (dsn[p] == '@') {
          j = p;
          break;
        }
      }
      size_t net_start = 0;
      if (j != std::string_view::npos) {
        std::string_view cred = dsn.substr(0, j);
        // The first colon ends the user name, so a password may hold colons but a user name may
        // not.
        auto colon = cred.find(':');
        cfg.user = std::string(cred.substr(0, colon));
        if (colon != std::string_view::npos) cfg.password = std::string(cred.substr(colon + 1));
        net_start = j + 1;
      }
      // k stops at "(" or at the slash. In "u:p@tcp(db:3306)/iot" the slash is at 16, net_start is
      // 4 and k is 7: the address is the 7 characters from 8, the network the 3 from 4.
      size_t k = net_start;
      for (; k < i; ++k) {
        if (dsn[k] == '(') {
          if (dsn[i - 1] != ')') {
            if (dsn.substr(k + 1, i - k - 1).find(')') != std::string_view::npos)
              return Fail("invalid DSN: did you forget to escape a param value?");
            return Fail("invalid DSN: network address not terminated (missing closing brace)");
          }
          cfg.address = std::string(dsn.substr(k + 1, i - 1 - (k + 1)));
          break;
        }
      }
      cfg.net = std::string(dsn.substr(net_start, k - net_start));
    }
    // dbname[?params]
    size_t q = dsn.find('?', i + 1);
    auto name = PercentDecode(dsn.substr(i + 1, q == std::string_view::npos ? std::string_view::npos : q - i - 1), false);
    if (!name) return Fail(name.error());
    cfg.database = std::move(*name);
    if (q != std::string_view::npos) {
      std::string_view ps = dsn.substr(q + 1);
      while (!ps.empty()) {
        auto amp = ps.find('&');
        std::string_view kv = ps.substr(0, amp);
        ps = amp == std::string_view::npos ? std::string_view() : ps.substr(amp + 1);
        // Empty pairs are skipped, so "a=1&&b=2" and a trailing "&" are accepted.
        if (kv.empty()) continue;
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) return Failf("invalid DSN: invalid parameter \"{}\"", kv);
        auto key = std::string(kv.substr(0, eq));
        auto val = PercentDecode(kv.substr(eq + 1), true);
        if (!val) return Failf("invalid value for {}: {}", key, val.error().What());
        // When a name is repeated, the last value wins.
        cfg.params[key] = std::move(*val);
      }
    }
    break;
  }
  if (!found_slash && !dsn.empty()) return Fail("invalid DSN: missing the slash separating the database name");

  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.net != "tcp" && cfg.net != "unix") return Failf("invalid DSN: unknown network {}", cfg.net);
  if (cfg.address.empty()) {
    cfg.address = cfg.net == "tcp" ? "127.0.0.1:3306" : "/tmp/mysql.sock";
  } else if (cfg.net == "tcp") {
    std::string_view a = cfg.address;
    bool has_port;
    if (a[0] == '[') has_port = a.find("]:") != std::string_view::npos;
    else has_port = std::count(a.begin(), a.end(), ':') == 1;
    // Without brackets exactly one colon means "host:port". "db" becomes "db:3306", while "::1"
    // has two colons and becomes "[::1]:3306", the bracketed form host() and port() rely on.
    if (!has_port) {
      if (a[0] != '[' && a.find(':') != std::string_view::npos) cfg.address = "[" + cfg.address + "]:3306";
      else cfg.address += ":3306";
    }
  }
  if (auto it = cfg.params.find("tls"); it != cfg.params.end()) {
    const auto& t = it->second;
    if (t != "true" && t != "false" && t != "skip-verify" && t != "preferred" && t != "")
      return Failf("invalid value / unknown config name: {}", t);
  }
  if (auto it = cfg.params.find("loc"); it != cfg.params.end() && it->second != "Local" && it->second != "UTC")
    return Failf("invalid value for loc: unsupported time zone {}", it->second);
  return cfg;
}

}  // namespace corvane::db
