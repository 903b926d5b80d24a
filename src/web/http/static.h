// Files served from memory (the embedded web application).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/context.h"

namespace corvane::web::http {

struct MemoryFile {
  std::string_view path;  // relative, "/"-separated: "assets/app.js"
  std::string_view data;
};

// A read-only tree of files; folders are implied by the file paths.
class MemoryFS {
 public:
  explicit MemoryFS(std::span<const MemoryFile> files);
  // The file at a relative path ("assets/app.js"), or nullopt.
  std::optional<std::string_view> Open(std::string_view path) const;
  bool IsDir(std::string_view path) const;  // "" is the root
  // Names directly inside a folder, sorted; folders end in "/".
  std::vector<std::string> List(std::string_view dir) const;
  // Names at the top level: files, and folders (without "/").
  std::vector<std::string> TopFiles() const;
  std::vector<std::string> TopDirs() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::map<std::string, std::vector<std::string>, std::less<>> dirs_;
};

// Content type by file extension; "" when unknown.
std::string_view ContentTypeByExtension(std::string_view path);
// Content type from the first bytes (HTML, PNG, ICO, JSON-ish text, or binary).
std::string_view DetectContentType(std::string_view data);

// Writes a file reply (GET: body; HEAD: headers and Content-Length only).
void ServeBytes(Context& c, std::string_view name, std::string_view data);

// Serves the files of one folder of fs under a route ending in "*filepath" (param name given).
// A path ending in "/index.html" is redirected (301) to "./"; a folder without its trailing
// slash to the name with one; a folder is answered by its index.html or a listing; a missing
// file goes to on_missing.
Handler ServeDir(std::shared_ptr<const MemoryFS> fs, std::string dir, std::string param, Handler on_missing);
// Serves one file of fs (a route without parameters), by the same rules.
Handler ServeFile(std::shared_ptr<const MemoryFS> fs, std::string file, Handler on_missing);

}  // namespace corvane::web::http
