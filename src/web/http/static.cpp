/*
 * Answers HTTP requests from an in-memory tree that is built once from a list of paths and
 * afterwards only read. ServeDir and ServeFile return handlers that turn a request into a path in
 * the tree; both hand over to ServePath, which decides between a redirect, a folder's index or
 * listing, the file's bytes and a fallback. File replies go out through ServeBytes, which picks
 * the content type by extension first and by content second. The tree keeps views of the file
 * bytes, so those must outlive it and the handlers that use it.
 */
#include "web/http/static.h"

#include <algorithm>
#include <set>

#include "util/url.h"

namespace corvane::web::http {

namespace {

// path.Clean for "/"-rooted paths: no ".", "..", or repeated slashes; keeps the root.
std::string CleanPath(std::string_view p) {
  // The parts work as a stack: ".." drops the last one and does nothing at the root, so the result
  // can't climb above "/". "/a/./b//../c" leaves a and c and gives "/a/c"; an empty path gives
  // "/", and a trailing slash is lost.
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string_view s = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? p.size() + 1 : slash + 1;
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Keeps "/" unencoded because folder names from List end in one, and it must stay a separator in
// the link.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    std::string one(1, ch);
    out += ch == '/' ? one : PercentEncode(one);
  }
  return out;
}

// Carries the query string over, so the redirect doesn't lose the request's parameters. The
// targets passed in are relative: the browser resolves them against the URL it asked for, and no
// route prefix is needed here.
void LocalRedirect(Context& c, const std::string& target) {
  std::string loc = target;
  if (!c.RawQuery().empty()) {
    loc += '?';
    loc.append(c.RawQuery());
  }
  c.Header("Location", loc);
  c.Data(301, "", "");
}

// Serves `upath` ("/x/y", relative to `root` inside fs) as a file server does.
void ServePath(Context& c, const MemoryFS& fs, const std::string& root, std::string_view request_path,
               std::string upath, const Handler& on_missing) {
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  // A folder keeps a single address, the one ending in "/": from "/ui/index.html" the target "./"
  // leads to "/ui/".
  if (request_path.ends_with("/index.html")) {
    LocalRedirect(c, "./");
    return;
  }
  std::string clean = CleanPath(upath);
  // Keys in the tree have no leading slash. Root "assets" and clean "/js/app.js" join to
  // "assets/js/app.js", an empty root gives "js/app.js", and clean "/" leaves the root itself.
  std::string rel = root;
  if (clean != "/") {
    if (!rel.empty()) rel += '/';
    rel += clean.substr(1);
  }
  if (fs.IsDir(rel)) {
    // Without the trailing slash, relative links in the index or listing would resolve against the
    // parent folder. "/ui/assets" is sent to "assets/", which the browser resolves to
    // "/ui/assets/".
    if (!request_path.ends_with("/")) {
      size_t slash = request_path.rfind('/');
      LocalRedirect(c, std::string(request_path.substr(slash + 1)) + "/");
      return;
    }
    std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    if (auto data = fs.Open(index)) {
      ServeBytes(c, index, *data);
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& name : fs.List(rel)) {
      // The link is escaped twice, first as a URL and then as an HTML attribute; the visible name
      // needs only the second.
      body += "<a href=\"" + HtmlEscape(PathEscape(name)) + "\">" + HtmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    c.Data(200, "text/html; charset=utf-8", c.Method() == "HEAD" ? std::string() : body);
    return;
  }
  if (auto data = fs.Open(rel)) {
    if (request_path.ends_with("/")) {
      // A file asked for as a folder.
      size_t slash = request_path.substr(0, request_path.size() - 1).rfind('/');
      // For "/a/b.js/" the size is 8 and slash is 2, so 8 - 2 - 2 = 4 characters give "b.js", and
      // "../b.js" resolves to "/a/b.js".
      LocalRedirect(c, "../" + std::string(request_path.substr(slash + 1, request_path.size() - slash - 2)));
      return;
    }
    ServeBytes(c, rel, *data);
    return;
  }
  if (on_missing) {
    on_missing(c);
  } else {
    c.String(404, "404 page not found\n");
  }
}

}  // namespace

// "assets/js/app.js" adds "assets/" to the root, "js/" to "assets" and "app.js" to "assets/js".
// When a path occurs twice, the later data replaces the earlier one and the name is still listed
// once.
MemoryFS::MemoryFS(std::span<const MemoryFile> files) {
  // The root exists even when there are no files.
  dirs_[""];
  for (const auto& f : files) {
    std::string path(f.path);
    files_[path] = f.data;
    // Register each parent folder and the entry inside it.
    std::string dir;
    size_t pos = 0;
    while (true) {
      size_t slash = path.find('/', pos);
      std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      auto& entries = dirs_[dir];
      // The trailing slash is the only mark of a folder in an entry; TopFiles and TopDirs tell the
      // two apart by it.
      std::string entry = slash == std::string::npos ? name : name + "/";
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
      if (slash == std::string::npos) break;
      dir = path.substr(0, slash);
      pos = slash + 1;
    }
  }
  // Sorting once is enough, as the entries don't change after construction.
  for (auto& [d, entries] : dirs_) std::sort(entries.begin(), entries.end());
}

// The view points at the bytes handed to the constructor, not at a copy. An empty file gives an
// empty view, which differs from nullopt.
std::optional<std::string_view> MemoryFS::Open(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool MemoryFS::IsDir(std::string_view path) const { return dirs_.find(path) != dirs_.end(); }

std::vector<std::string> MemoryFS::List(std::string_view dir) const {
  auto it = dirs_.find(dir);
  return it == dirs_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> MemoryFS::TopFiles() const {
  std::vector<std::string> out;
  for (const auto& e : List("")) {
    if (!e.ends_with("/")) out.push_back(e);
  }
  return out;
}

std::vector<std::string> MemoryFS::TopDirs() const {
  std::vector<std::string> out;
  for (const auto& e : List("")) {
    if (e.ends_with("/")) out.push_back(e.substr(0, e.size() - 1));
  }
  return out;
}

std::string_view ContentTypeByExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  // A dot followed by a slash belongs to a folder name: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string ext(path.substr(dot));
  for (char& ch : ext) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},     {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},             {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);  // the sniffed prefix, as browsers sniff
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  // 16 bytes are enough, since the longest prefix tested, "<!doctype html", has 14.
  std::string lower(head.substr(i, 16));
  for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html") || lower.starts_with("<head") ||
      lower.starts_with("<body") || lower.starts_with("<meta") || lower.starts_with("<title")) {
    return "text/html; charset=utf-8";
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // The length is given explicitly because the literal starts with zero bytes, where a plain
  // conversion would stop.
  if (head.size() >= 4 && head.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "image/x-icon";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  bool binary = std::any_of(head.begin(), head.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up don't count as binary, so UTF-8 text stays text; empty data ends up as
    // text/plain.
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

void ServeBytes(Context& c, std::string_view name, std::string_view data) {
  std::string_view ct = ContentTypeByExtension(name);
  if (ct.empty()) ct = DetectContentType(data);
  if (c.Method() == "HEAD") {
    c.Data(200, ct, "");
    c.Header("Content-Length", std::to_string(data.size()));
    return;
  }
  c.Data(200, ct, std::string(data));
}

Handler ServeDir(std::shared_ptr<const MemoryFS> fs, std::string dir, std::string param, Handler on_missing) {
  return [fs = std::move(fs), dir = std::move(dir), param = std::move(param),
          on_missing = std::move(on_missing)](Context& c) {
    std::string file(c.Param(param));
    std::string clean = CleanPath(file);
    std::string rel = clean == "/" ? dir : dir + clean;
    if (!fs->IsDir(rel) && !fs->Open(rel)) {
      // Unknown files get the fallback (the start page).
      if (on_missing) on_missing(c);
      return;
    }
    // The check above has already found the path, so no fallback is passed. The URL's path decides
    // the slash redirects, while the parameter's value selects the entry.
    ServePath(c, *fs, dir, c.Path(), file, nullptr);
  };
}

// The file's own path also stands in for the request path, so the slash checks look at it and not
// at the URL, and the route may have a different name.
Handler ServeFile(std::shared_ptr<const MemoryFS> fs, std::string file, Handler on_missing) {
  return [fs = std::move(fs), file = std::move(file), on_missing = std::move(on_missing)](Context& c) {
    std::string upath = "/" + file;
    ServePath(c, *fs, "", upath, upath, on_missing);
  };
}

}  // namespace corvane::web::http
