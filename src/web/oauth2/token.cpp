// Client records, redirect checks and the JSON form of the token record.
#include <cctype>

#include "web/oauth2/oauth2.h"

namespace corvane::web::oauth2 {

// Supplies the built-in client list, decides whether a redirect address belongs to a client's
// domain, and turns token records into JSON text and back. The redirect check reduces both
// addresses to a lower-case host with its port and compares those. The JSON writer and reader
// share field names and formats: times as RFC 3339 text, durations as whole nanoseconds. A missing
// or null field keeps its default when read, while one of the wrong type fails the whole record.
std::vector<Client> DefaultClients(const std::string& secret) {
  return {{"corvane", secret, "http://localhost", "corvane"}, {"corvane2", secret, "http://localhost", "corvane2"}};
}

namespace {

// The host part ("host" or "host:port", lower case) of an absolute address, or nullopt when the
// address is not one we redirect to: no user information (a parser differential around "@" and
// "\" sends browsers elsewhere), no fragment (RFC 6749 3.1.2), no blanks or control characters.
std::optional<std::string> HostPart(std::string_view uri) {
  for (unsigned char ch : uri) {
    // The loop variable is unsigned so that bytes from 0x80 up don't turn negative and fall under
    // the first test. Such bytes may therefore appear in a path, but the host check further down
    // refuses them.
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return std::nullopt;
  }
  if (uri.find('#') != std::string_view::npos) return std::nullopt;
  auto sep = uri.find("://");
  // A separator at position 0 would mean an empty scheme.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    char ch = uri[i];
    // The first character must be a letter, and digits, plus, minus and dot are allowed after it:
    // "h2" passes, "2h" doesn't.
    bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = uri.substr(sep + 3);
  // The authority ends at the first slash or question mark, or at the end of the text when there
  // is neither. From "App:8443/cb?x=1" it takes "App:8443", which the loop below turns into
  // "app:8443".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty()) return std::nullopt;
  std::string host;
  for (char ch : authority) {
    unsigned char u = static_cast<unsigned char>(ch);
    // This list is what keeps out user information, since "@" isn't on it; "%" is refused as well.
    // Brackets and colons are there for IPv6 hosts and ports.
    if (!(std::isalnum(u) || ch == '.' || ch == '-' || ch == '_' || ch == ':' || ch == '[' || ch == ']')) {
      return std::nullopt;
    }
    host += static_cast<char>(std::tolower(u));
  }
  return host;
}

}  // namespace

// Allows the domain's own host or a subdomain of it. With "app" as the wanted host, "a.app" passes
// because the character before the suffix is a dot, "bigapp" fails on the "g", and ".app" fails
// because no label stands before the dot.
bool RedirectAllowed(std::string_view domain, std::string_view redirect) {
  auto want = HostPart(domain);
  auto got = HostPart(redirect);
  // Both sides must be absolute addresses, so a domain given as a bare host name matches nothing.
  if (!want || !got) return false;
  // The port is part of the text compared, so "app" and "app:8443" differ. Scheme, path and query
  // play no part.
  if (*got == *want) return true;
  // A subdomain: the labels before the Domain's host, split on ".".
  return got->size() > want->size() + 1 && got->ends_with(*want) && (*got)[got->size() - want->size() - 1] == '.';
}

namespace {

OrderedJson TimeJson(const Time& t) { return t.Rfc3339Nano(); }

Result<> ReadText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // The output is left untouched here, so the caller's default stands and a record lacking the
  // field can still be read.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("oauth2 token record: \"{}\" is not a text", key);
  out = it->get<std::string>();
  return {};
}

Result<> ReadTime(const Json& j, const char* key, Time& out) {
  std::string text;
  if (auto r = ReadText(j, key, text); !r) return r;
  // Missing, null and empty text all leave the time as it was; other text must parse.
  if (text.empty()) return {};
  auto t = Time::ParseRfc3339(text);
  if (!t) return Wrap(fmt::format("oauth2 token record: \"{}\"", key), t.error());
  out = *t;
  return {};
}

Result<> ReadDuration(const Json& j, const char* key, std::chrono::nanoseconds& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // A number written with a fraction is refused, even 1.0. The integer counts nanoseconds, so
  // 3600000000000 is one hour.
  if (!it->is_number_integer()) return Failf("oauth2 token record: \"{}\" is not an integer", key);
  out = std::chrono::nanoseconds(it->get<int64_t>());
  return {};
}

}  // namespace

OrderedJson ToJson(const TokenInfo& t) {
  // The ordered type keeps the fields in the sequence in which they are assigned below.
  OrderedJson j = OrderedJson::object();
  j["ClientID"] = t.ClientID;
  j["UserID"] = t.UserID;
  j["RedirectURI"] = t.RedirectURI;
  j["Scope"] = t.Scope;
  j["Code"] = t.Code;
  j["CodeChallenge"] = t.CodeChallenge;
  j["CodeChallengeMethod"] = t.CodeChallengeMethod;
  j["CodeCreateAt"] = TimeJson(t.CodeCreateAt);
  // The count is in nanoseconds, the unit the reader expects; changing it on one side would
  // misread stored records.
  j["CodeExpiresIn"] = t.CodeExpiresIn.count();
  j["Access"] = t.Access;
  j["AccessCreateAt"] = TimeJson(t.AccessCreateAt);
  j["AccessExpiresIn"] = t.AccessExpiresIn.count();
  j["Refresh"] = t.Refresh;
  j["RefreshCreateAt"] = TimeJson(t.RefreshCreateAt);
  j["RefreshExpiresIn"] = t.RefreshExpiresIn.count();
  return j;
}

Result<TokenInfo> TokenInfoFromJson(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value. That isn't an object either, so
  // the next test catches broken JSON as well as arrays and plain values.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("oauth2 token record: not a JSON object");
  TokenInfo t;
  // The table pairs each name with a pointer into the new record, so the loop fills the fields in
  // place. The first entry spells out std::pair because that fixes the element type for the bare
  // braces after it.
  for (auto [key, field] : {std::pair{"ClientID", &t.ClientID}, {"UserID", &t.UserID}, {"RedirectURI", &t.RedirectURI},
                            {"Scope", &t.Scope}, {"Code", &t.Code}, {"CodeChallenge", &t.CodeChallenge},
                            {"CodeChallengeMethod", &t.CodeChallengeMethod}, {"Access", &t.Access},
                            {"Refresh", &t.Refresh}}) {
    if (auto r = ReadText(j, key, *field); !r) return std::unexpected(r.error());
  }
  for (auto [key, field] : {std::pair{"CodeCreateAt", &t.CodeCreateAt}, {"AccessCreateAt", &t.AccessCreateAt},
                            {"RefreshCreateAt", &t.RefreshCreateAt}}) {
    if (auto r = ReadTime(j, key, *field); !r) return std::unexpected(r.error());
  }
  for (auto [key, field] : {std::pair{"CodeExpiresIn", &t.CodeExpiresIn}, {"AccessExpiresIn", &t.AccessExpiresIn},
                            {"RefreshExpiresIn", &t.RefreshExpiresIn}}) {
    if (auto r = ReadDuration(j, key, *field); !r) return std::unexpected(r.error());
  }
  return t;
}

}  // namespace corvane::web::oauth2
