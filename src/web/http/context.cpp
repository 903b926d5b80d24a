/*
 * Holds one request and the reply being built for it. The constructor splits the target into path
 * and raw query; query, body and form are read on first use and cached, so const getters can
 * change the object. Handlers run as a chain driven by index_, which Next moves forward and Abort
 * pushes past the end; SetChain has to come before Run, because Next does nothing without a chain.
 * String, JSON and Redirect all end in Data, which stores status, headers and body in the context,
 * so a later reply replaces an earlier one.
 */
#include "web/http/context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "util/url.h"
#include "web/http/websocket.h"

namespace corvane::web::http {

namespace {

// Far above the length of a real chain, yet only half of the int range: the loops in Next still
// increment index_ after an abort, once per nested level, and that must not overflow.
constexpr int kAbortIndex = std::numeric_limits<int>::max() / 2;

// ASCII only and independent of the locale; bytes above 127 pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Value of a parameter of a header such as `form-data; name="x"; filename="y"`.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view key) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    std::string_view part = Trim(header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? header.size() : semi + 1;
    size_t eq = part.find('=');
    // Segments without "=" are passed over, such as the leading form-data.
    if (eq == std::string_view::npos) continue;
    if (!EqualFold(Trim(part.substr(0, eq)), key)) continue;
    std::string_view v = Trim(part.substr(eq + 1));
    // The size test leaves a lone quote to the unquoted path below, where it is returned as it
    // stands.
    if (v.size() >= 2 && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          break;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    return std::string(v);
  }
  // Absent differs from present but empty: ParseMultipart takes a part with filename="" as a file.
  return std::nullopt;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are also what makes the index into b valid in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  // The first match wins. The result is a view into the stored field, so it must not be kept
  // across a change of the headers; an empty view means either no such header or an empty value,
  // which Has can tell apart.
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removes all fields of that name, whatever their case, before one is appended at the end.
  // Because of this order, value must not be a view into a field that is being replaced.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// ---- text helpers ----

std::multimap<std::string, std::string> ParseUrlEncoded(std::string_view s) {
  // "a=1&b&&a=2" gives a=1, b with an empty value, and a=2; the empty piece is skipped. Equal keys
  // keep their order of arrival, which QueryArray relies on.
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    std::string_view part = s.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end stops the loop after the last piece, since pos == size() still counts as a
    // round.
    pos = amp == std::string_view::npos ? s.size() + 1 : amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Decoding comes after the split, so an encoded "&" or "=" stays part of the key or value.
    // Without "=", substr(0, npos) takes the whole piece as key.
    std::string key = PercentDecodeLenient(part.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? std::string() : PercentDecodeLenient(part.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

// Walks from delimiter to delimiter; at the top of the loop pos stands just behind one. With
// boundary X, "--X", CRLF, a header naming the part a, a blank line, "1", CRLF, "--X--" stores
// a=1, then meets the closing "--" and succeeds. On failure, the parts already read stay in fields
// and files.
Result<> ParseMultipart(std::string_view body, std::string_view content_type,
                        std::multimap<std::string, std::string>& fields,
                        std::vector<std::pair<std::string, FormFile>>& files) {
  auto boundary = HeaderParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return Fail("no multipart boundary");
  const std::string delim = "--" + *boundary;
  // Text ahead of the first delimiter is ignored.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Fail("multipart: NextPart: EOF");
  pos += delim.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return Fail("multipart: malformed delimiter");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Fail("multipart: malformed part header");
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and kept out of the data; line breaks inside the content survive.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return Fail("multipart: unexpected EOF");
    std::string_view data = body.substr(data_start, next - data_start);
    std::string disposition, ctype;
    size_t hp = 0;
    while (hp < head.size()) {
      size_t eol = head.find("\r\n", hp);
      std::string_view line = head.substr(hp, eol == std::string_view::npos ? std::string_view::npos : eol - hp);
      hp = eol == std::string_view::npos ? head.size() : eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (EqualFold(name, "Content-Disposition")) disposition = value;
      if (EqualFold(name, "Content-Type")) ctype = value;
    }
    auto name = HeaderParam(disposition, "name");
    auto filename = HeaderParam(disposition, "filename");
    // A part without a name is dropped without an error. The presence of a filename, not the
    // content type, decides between file and field.
    if (name) {
      if (filename) {
        files.emplace_back(*name, FormFile{*filename, ctype, std::string(data)});
      } else {
        fields.emplace(*name, std::string(data));
      }
    }
    // Skips the line break (2) and the delimiter: with next at 50 and a delimiter of 3 characters,
    // pos becomes 55.
    pos = next + 2 + delim.size();
  }
}

bool IsIP(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;  // 45: the longest IPv6 text (with an IPv4 tail)
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes of buf fit
  // either address family, and their content is not used.
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// Unlisted codes give an empty text, which callers such as Redirect then print as it is.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {
std::string EscapeHtmlJson(std::string s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) as escapes, so the text is safe in scripts too.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // The loop's own increment passes the first of the three bytes, this line the other two.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}
}  // namespace

std::string JsonText(const Json& j) {
  // The output is compact, and non-ASCII text stays UTF-8, which is why the byte test in
  // EscapeHtmlJson can find its separators. Invalid UTF-8 is replaced, whereas the library's
  // default would throw.
  return EscapeHtmlJson(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}
std::string JsonText(const OrderedJson& j) {
  return EscapeHtmlJson(j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// ---- Context ----

Context::Context(Request req) : req_(std::move(req)) {
  std::string_view t = req_.target;
  // An absolute-form target ("http://host/path") routes by its path.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  // Kept undecoded, because ParseUrlEncoded has to see the original separators.
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  size_t hash = raw_query_.find('#');
  if (hash != std::string::npos) raw_query_.resize(hash);
  // Decoded after the query is cut off, so an encoded "?" remains part of the path.
  path_ = PercentDecodeLenient(p, false);
  // Guarantees a leading slash; an empty target becomes "/".
  if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
}

void Context::ParseQuery() const {
  // A flag is needed because an empty map is also a valid result.
  if (query_parsed_) return;
  query_parsed_ = true;
  query_ = ParseUrlEncoded(raw_query_);
}

const std::multimap<std::string, std::string>& Context::QueryParams() const {
  ParseQuery();
  return query_;
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  ParseQuery();
  auto it = query_.find(std::string(key));
  // Tells a missing key from "?key=", which returns an empty string; Query folds both into an
  // empty string.
  if (it == query_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  ParseQuery();
  std::vector<std::string> out;
  auto [b, e] = query_.equal_range(std::string(key));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Drops the parameters and lowers the case, so "Multipart/Form-Data; boundary=X" compares equal to
// "multipart/form-data". Whoever needs the boundary must read the header itself, as ParseForm
// does.
std::string Context::ContentType() const {
  std::string_view ct = req_.headers.Get("Content-Type");
  size_t semi = ct.find(';');
  ct = Trim(ct.substr(0, semi));
  std::string out(ct);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string Context::HostName() const {
  std::string_view h = Host();
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    // The brackets go and so does a port behind them: "[a::b]:80" has its "]" at 5, and 4
    // characters from index 1 give "a::b".
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  // A port is cut off only when there is a single colon; several colons without brackets mean a
  // bare IPv6 address, which must stay whole.
  if (colon != std::string_view::npos && h.find(':') == colon) h = h.substr(0, colon);
  return std::string(h);
}

// Takes the peer address of the connection and strips brackets and port by the rules of HostName;
// no header is consulted.
std::string Context::RemoteIP() const {
  std::string_view a = req_.remote_addr;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    return std::string(a.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

std::string Context::ClientIP() const {
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view h = req_.headers.Get(name);
    if (h.empty()) continue;
    // Every proxy is trusted: the left-most entry wins when all entries are addresses.
    std::vector<std::string_view> items;
    size_t pos = 0;
    while (pos <= h.size()) {
      size_t comma = h.find(',', pos);
      items.push_back(Trim(h.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
      pos = comma == std::string_view::npos ? h.size() + 1 : comma + 1;
    }
    // One entry that is not a plain address, even the empty one after a trailing comma, rejects
    // the whole header; the next header is tried, and finally the connection's own address.
    bool ok = !items.empty() && std::all_of(items.begin(), items.end(), [](std::string_view i) { return IsIP(i); });
    if (ok) return std::string(items.front());
  }
  return RemoteIP();
}

bool Context::IsWebsocketUpgrade() const {
  std::string_view conn = req_.headers.Get("Connection");
  std::string lc(conn);
  for (char& c : lc) c = Lower(c);
  // Connection may be a list such as "keep-alive, Upgrade", hence the substring search, while
  // Upgrade has to match as a whole.
  return lc.find("upgrade") != std::string::npos && EqualFold(req_.headers.Get("Upgrade"), "websocket");
}

// Loads the body at the first call if there is a source; otherwise the body already in the request
// is returned.
const std::string& Context::Body() const {
  if (body_source_ && !body_read_) {
    // A failed load is remembered and thrown again with the same code, so the source is not asked
    // a second time.
    if (body_failure_ != 0) throw BodyUnavailable(body_failure_);
    // Contexts are never const objects; the body only arrives late.
    if (int r = body_source_->Load(const_cast<std::string&>(req_.body)); r != 0) {
      body_failure_ = r;
      throw BodyUnavailable(r);
    }
    body_read_ = true;
  }
  return req_.body;
}

void Context::ParseForm() const {
  if (form_parsed_) return;
  // For these methods the body is not touched, so asking for a form field neither loads it nor
  // throws.
  if (req_.method == "GET" || req_.method == "HEAD") {
    form_parsed_ = true;
    return;
  }
  std::string ct = ContentType();
  if (ct != "application/x-www-form-urlencoded" && ct != "multipart/form-data") {
    form_parsed_ = true;
    return;
  }
  const std::string& body = Body();  // may throw: the form stays unparsed
  // Set before parsing, so a malformed form is parsed once and FormError keeps reporting the same
  // error.
  form_parsed_ = true;
  if (ct == "application/x-www-form-urlencoded") {
    form_ = ParseUrlEncoded(body);
  } else {
    // Gets the raw header, since ContentType has removed the boundary.
    auto r = ParseMultipart(body, req_.headers.Get("Content-Type"), form_, files_);
    if (!r) form_error_ = r.error();
  }
}

const std::multimap<std::string, std::string>& Context::PostFormParams() const {
  ParseForm();
  return form_;
}

std::string Context::PostForm(std::string_view key) const { return GetPostForm(key).value_or(std::string()); }

std::optional<std::string> Context::GetPostForm(std::string_view key) const {
  ParseForm();
  auto it = form_.find(std::string(key));
  if (it == form_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Context::FormValue(std::string_view key) const {
  // The form takes precedence over the query, even when its field is present but empty.
  if (auto v = GetPostForm(key)) return v;
  return GetQuery(key);
}

// The pointer refers into the context and must not outlive it. With several files of one name, the
// first is returned.
const FormFile* Context::GetFormFile(std::string_view name) const {
  ParseForm();
  for (const auto& [n, f] : files_) {
    if (n == name) return &f;
  }
  return nullptr;
}

// Parses the form if needed. No value means no parse error, which includes requests that carry no
// form at all.
const std::optional<Error>& Context::FormError() const {
  ParseForm();
  return form_error_;
}

std::string_view Context::Param(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return v;
  }
  return {};
}

void Context::Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

// Returns null for an unknown key. The pointer is to the stored value itself, so a later Set of
// the same key changes what it refers to.
const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::SetChain(std::shared_ptr<const HandlersChain> chain, std::string full_path) {
  chain_ = std::move(chain);
  full_path_ = std::move(full_path);
  // One before the first handler, because Next increments before it runs anything.
  index_ = -1;
}

void Context::Run() {
  index_ = -1;
  Next();
}

// A handler may call this to run the rest of the chain and then continue its own work. With three
// handlers, the first calling Next: the inner loop runs 1 and 2 and stops at 3, then the outer
// loop moves to 4 and ends, so none runs twice. A handler that returns without calling Next does
// not stop the chain; Abort does.
void Context::Next() {
  if (!chain_) return;
  ++index_;
  while (index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

// Stops later handlers from starting; the current one runs on until it returns, as do those
// waiting in Next.
void Context::Abort() { index_ = kAbortIndex; }
bool Context::IsAborted() const { return index_ >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  Status(status);
  // Marks the reply as made although there is no new body; headers and body set earlier remain.
  written_ = true;
  Abort();
}

void Context::AbortWithJSON(int status, const Json& body) {
  Abort();
  JSON(status, body);
}

void Context::AbortWithJSON(int status, const OrderedJson& body) {
  Abort();
  JSON(status, body);
}

void Context::Header(std::string_view name, std::string_view value) {
  // An empty value deletes the header, so this method cannot produce an empty one.
  if (value.empty()) {
    res_headers_.Del(name);
  } else {
    res_headers_.Set(name, value);
  }
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  written_ = true;
  // An empty type leaves a Content-Type set earlier in place.
  if (!content_type.empty()) res_headers_.Set("Content-Type", content_type);
  res_body_ = std::move(body);
}

void Context::String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }

void Context::JSON(int status, const Json& body) { Data(status, "application/json; charset=utf-8", JsonText(body)); }

void Context::JSON(int status, const OrderedJson& body) {
  Data(status, "application/json; charset=utf-8", JsonText(body));
}

void Context::Redirect(int status, std::string_view location) {
  res_headers_.Set("Location", location);
  std::string body;
  if (req_.method == "GET" || req_.method == "HEAD") {
    // As browsers expect: a short HTML note with the link.
    std::string href;
    // Escapes the link for the HTML attribute, so "/a?x=1&y=2" appears there with "&amp;"; the
    // Location header keeps the original text.
    for (char ch : location) {
      switch (ch) {
        case '<': href += "&lt;"; break;
        case '>': href += "&gt;"; break;
        case '&': href += "&amp;"; break;
        case '"': href += "&#34;"; break;
        case '\'': href += "&#39;"; break;
        default: href += ch;
      }
    }
    body = "<a href=\"" + href + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    Data(status, "text/html; charset=utf-8", std::move(body));
  } else {
    // Other methods get the status and Location with an empty body.
    Data(status, "", "");
  }
}

// Discards the reply so that another can be built. The chain position stays, so an aborted chain
// remains aborted.
void Context::ResetResponse() {
  status_ = 200;
  written_ = false;
  res_headers_.Clear();
  res_body_.clear();
}

Result<std::unique_ptr<WebSocket>> Context::UpgradeWebsocket() {
  if (!upgrader_) return Fail("websocket: the connection cannot be upgraded");
  if (!IsWebsocketUpgrade()) return Fail("websocket: the client is not using the websocket protocol");
  auto ws = upgrader_->Upgrade(*this);
  // The flags change only on success; after a failure the handler can still send an ordinary
  // reply.
  if (ws) {
    upgraded_ = true;
    written_ = true;
  }
  return ws;
}

}  // namespace corvane::web::http
