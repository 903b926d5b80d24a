// The ordered TOML writer of the record and the file replacement.
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "config/fields.h"
#include "util/file.h"

namespace corvane::config {

namespace {

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

struct Writer {
  std::string& out;
  std::string prefix;  // dotted name of the table being written; empty at the top level
  int depth = 0;       // nesting level of the table being written (top level 0)
  bool tables = false; // false: plain settings pass; true: tables pass

  std::string Indent() const { return std::string(static_cast<size_t>(2 * depth), ' '); }
  void Line(std::string_view name, std::string_view value) {
    if (tables) return;
    out += Indent();
    out += name;
    out += " = ";
    out += value;
    out += '\n';
  }

  void operator()(std::string_view name, bool& v) { Line(name, v ? "true" : "false"); }
  void operator()(std::string_view name, int& v) { Line(name, std::to_string(v)); }
  void operator()(std::string_view name, int64_t& v) { Line(name, std::to_string(v)); }
  void operator()(std::string_view name, std::string& v) { Line(name, TomlString(v)); }
  void operator()(std::string_view name, std::optional<std::string>& v) {
    if (v) Line(name, TomlString(*v));
  }
  void operator()(std::string_view name, TextList& v) {
    if (!v) return;
    std::string arr = "[";
    for (size_t i = 0; i < v->size(); ++i) {
      if (i) arr += ", ";
      arr += TomlString((*v)[i]);
    }
    arr += "]";
    Line(name, arr);
  }

  template <Record T>
  void operator()(std::string_view name, T& t) {
    if (!tables) return;
    Header(name, false);
    Body(name, t);
  }
  template <Record T>
  void operator()(std::string_view name, std::optional<T>& t) {
    if (t) (*this)(name, *t);
  }
  template <Record T>
  void operator()(std::string_view name, std::optional<std::vector<T>>& list) {
    if (!list) return;
    if (list->empty()) {
      Line(name, "[]");  // an empty array of tables can only be written as a plain value
      return;
    }
    if (!tables) return;
    for (auto& item : *list) {
      Header(name, true);
      Body(name, item);
    }
  }

  std::string Dotted(std::string_view name) const { return prefix.empty() ? std::string(name) : prefix + "." + std::string(name); }
  void Header(std::string_view name, bool array) {
    if (depth == 0) out += '\n';
    out += Indent();
    out += array ? "[[" : "[";
    out += Dotted(name);
    out += array ? "]]" : "]";
    out += '\n';
  }
  template <Record T>
  void Body(std::string_view name, T& t) {
    Writer sub{out, Dotted(name), depth + 1, false};
    VisitFields(sub, t);
    sub.tables = true;
    VisitFields(sub, t);
  }
};

}  // namespace

std::string Encode(const Config& c) {
  Config copy = c;  // the visitor takes fields by reference; it never changes them
  std::string out;
  Writer w{out, "", 0, false};
  VisitFields(w, copy);
  w.tables = true;
  VisitFields(w, copy);
  return out;
}

Result<> WriteFile(const Config& c, const std::filesystem::path& file) { return WritePrivateFile(file, Encode(c)); }

}  // namespace corvane::config
