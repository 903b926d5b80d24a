// The TOML reader of the record (the one file that includes toml++).
#include <limits>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.h"
#include "config/fields.h"

namespace corvane::config {

namespace {

// Folds only ASCII A to Z; other bytes, including those of UTF-8 letters, must match exactly.
// "PORT" equals "Port", and strings of different length fail before the loop.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

// Visitor that fills one record from one TOML table. Each overload looks its key up in tbl and
// leaves the field as it was when the key is absent or the value has the wrong type, so member
// defaults survive. A nested table gets a Reader of its own, with a longer prefix and the same
// err. tbl and err are references, so both must outlive the Reader.
struct Reader {
  const toml::table& tbl;
  std::string prefix;
  std::optional<Error>& err;  // the first error; decoding goes on with the other fields

  const toml::node* Find(std::string_view name) const {
    // An exact key wins over other spellings. Without one, the first key that differs only in case
    // is taken; toml++ iterates a table in sorted key order, so "PORT" is found before "port".
    if (auto* n = tbl.get(name)) return n;
    for (auto&& [k, n] : tbl) {
      if (EqualFold(k.str(), name)) return &n;
    }
    return nullptr;
  }
  // Builds the dotted path for error texts: at the root "Port" stays "Port", two tables down the
  // result is "Eth.Eth0.IP".
  std::string Key(std::string_view name) const { return prefix.empty() ? std::string(name) : prefix + "." + std::string(name); }
  void Mismatch(std::string_view name, const toml::node& n, std::string_view want) {
    // Keeps the first error met. Fields are visited in record order, so with two bad values the
    // one reported need not be the one nearer the top of the file.
    if (err) return;
    err = Error(fmt::format("toml: line {} (last key \"{}\"): incompatible types: TOML value has type {}; destination has type {}",
                            n.source().begin.line, Key(name), TypeName(n), want));
  }
  void Range(std::string_view name, const toml::node& n, int64_t v, std::string_view want) {
    if (err) return;
    err = Error(fmt::format("toml: line {} (last key \"{}\"): {} is out of range for {}", n.source().begin.line, Key(name), v, want));
  }

  void operator()(std::string_view name, bool& v) {
    auto* n = Find(name);
    if (!n) return;
    if (auto b = n->as_boolean()) v = b->get();
    else Mismatch(name, *n, "bool");
  }
  template <class I>
  void Integer(std::string_view name, I& v, std::string_view want) {
    auto* n = Find(name);
    if (!n) return;
    auto i = n->as_integer();
    if (!i) return Mismatch(name, *n, want);
    int64_t x = i->get();
    // Checked before the cast, which would otherwise cut the value down silently: 3000000000 is
    // above 2147483647, so an int field reports a range error and keeps its old value. For int64_t
    // the test cannot fail.
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) return Range(name, *n, x, want);
    v = static_cast<I>(x);
  }
  void operator()(std::string_view name, int& v) { Integer(name, v, "int"); }
  void operator()(std::string_view name, int64_t& v) { Integer(name, v, "int64"); }
  void operator()(std::string_view name, std::string& v) {
    auto* n = Find(name);
    if (!n) return;
    if (auto s = n->as_string()) v = s->get();
    else Mismatch(name, *n, "string");
  }
  void operator()(std::string_view name, std::optional<std::string>& v) {
    auto* n = Find(name);
    if (!n) return;
    // The assignment engages the optional even for "", so a key set to an empty string stays
    // distinct from a missing key.
    if (auto s = n->as_string()) v = s->get();
    else Mismatch(name, *n, "string");
  }
  void operator()(std::string_view name, TextList& v) {
    auto* n = Find(name);
    if (!n) return;
    auto* arr = n->as_array();
    if (!arr) return Mismatch(name, *n, "[]string");
    // Items are collected aside, so one item that is not a string leaves the old list whole
    // instead of half replaced.
    std::vector<std::string> out;
    for (auto&& item : *arr) {
      auto s = item.as_string();
      if (!s) return Mismatch(name, item, "string");
      out.push_back(s->get());
    }
    v = std::move(out);
  }
  template <Record T>
  void operator()(std::string_view name, T& t) {
    auto* n = Find(name);
    if (!n) return;
    auto* sub = n->as_table();
    if (!sub) return Mismatch(name, *n, "table");
    Reader r{*sub, Key(name), err};
    VisitFields(r, t);
  }
  template <Record T>
  void operator()(std::string_view name, std::optional<T>& t) {
    auto* n = Find(name);
    if (!n) return;
    // The type is checked before emplace, so a mismatch does not bring the optional record into
    // being. An empty table does: a bare [Redis] header is enough to engage it with its member
    // defaults.
    if (!n->as_table()) return Mismatch(name, *n, "table");
    if (!t) t.emplace();
    (*this)(name, *t);
  }
  template <Record T>
  void operator()(std::string_view name, std::optional<std::vector<T>>& list) {
    auto* n = Find(name);
    if (!n) return;
    auto* arr = n->as_array();
    if (!arr) return Mismatch(name, *n, "array of tables");
    std::vector<T> out;
    for (auto&& item : *arr) {
      auto* sub = item.as_table();
      if (!sub) return Mismatch(name, item, "table");
      // Each element starts from member defaults and the finished list replaces the old one,
      // unlike a single table, which is merged into the existing record field by field.
      T t{};
      // The prefix carries no element index, so an error in any client reads "OAuth2.Clients.ID";
      // the line number tells the elements apart.
      Reader r{*sub, Key(name), err};
      VisitFields(r, t);
      out.push_back(std::move(t));
    }
    list = std::move(out);
  }
};

}  // namespace

Result<> Decode(std::string_view text, Config& c, std::string_view source) {
  toml::table root;
#if TOML_EXCEPTIONS
  try {
    // A syntax error returns before the fields are visited and leaves c untouched. Both branches
    // of the #if give the same message, since toml++ throws or returns the error depending on how
    // it is built.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return Failf("toml: line {} (column {}): {}", e.source().begin.line, e.source().begin.column, e.description());
  }
#else
  auto parsed = toml::parse(text, source);
  if (!parsed) {
    const auto& e = parsed.error();
    return Failf("toml: line {} (column {}): {}", e.source().begin.line, e.source().begin.column, e.description());
  }
  root = std::move(parsed).table();
#endif
  std::optional<Error> err;
  Reader r{root, "", err};
  VisitFields(r, c);
  if (err) return Fail(*err);
  return {};
}

}  // namespace corvane::config
