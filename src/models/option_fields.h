// Field lists of the channel option records and everything derived from them.
//
// A record lists its JSON members once, in stored order, as a visitor over its fields:
//
//   template <class V, class Self> static void Fields(V& v, Self& r) {
//     v(Key("ip").OmitEmpty(), r.IP);                          // left out when empty
//     v(Key("readTimeoutTimes").DefaultUnlessPositive(3), r.ReadTimeoutTimes);
//     v(Key("password").Secret(), r.Password);                 // never shown
//   }
//
// and each workbook sheet layout once, in column order:
//
//   struct Sheet { template <class V, class Self> static void Columns(V& v, Self& r) {
//     v(Col("主IP").Names("主IP", "主ip").Req(), r.IP);
//     v(Col("读超时(ms)").Names("读超时", "读超时(ms)").Sample(500).Gt(100), r.ReadTimeout);
//   } };
//
// From the field list come the JSON writer and lenient reader, the collector defaults, the checks
// and the secret handling; from a sheet layout the row import and export and the template
// columns. RecordKindOf and MakeSheet turn them into the entries of the tables of
// models/option_kinds.h.
#pragma once
#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/excel.h"
#include "models/channel_options.h"
#include "models/option_kinds.h"
#include "models/options_common.h"
#include "util/error.h"
#include "util/json.h"
#include "xlsx/writer.h"

namespace corvane::models {

// ---- field and column specs -------------------------------------------------------------------

// The JSON member of a field.
struct Key {
  enum class Fill : uint8_t { Never, IfZero, IfNotPositive };

  std::string_view name;
  bool omit_empty = false;  // left out of the JSON when zero or empty
  bool secret = false;      // a password: sent back empty, kept when sent empty
  Fill fill = Fill::Never;  // the collector default
  int64_t fill_value = 0;
  Result<> (*check)(std::string_view) = nullptr;  // what a text must satisfy where options enter

  constexpr explicit Key(std::string_view n) : name(n) {}
  constexpr Key OmitEmpty() const {
    Key k = *this;
    k.omit_empty = true;
    return k;
  }
  constexpr Key Secret() const {
    Key k = *this;
    k.secret = true;
    return k;
  }
  // The collector's default, filled only where the field holds 0.
  constexpr Key Default(int64_t v) const {
    Key k = *this;
    k.fill = Fill::IfZero;
    k.fill_value = v;
    return k;
  }
  // The collector's default, filled where the field holds 0 or less.
  constexpr Key DefaultUnlessPositive(int64_t v) const {
    Key k = *this;
    k.fill = Fill::IfNotPositive;
    k.fill_value = v;
    return k;
  }
  constexpr Key Check(Result<> (*f)(std::string_view)) const {
    Key k = *this;
    k.check = f;
    return k;
  }
};

// The prompt title of the template's required cells.
inline constexpr std::string_view kRequiredTitle = "该项为必填项";

// A sheet column: its header, the import aliases (tried in order; the header alone by default),
// the template's sample cell and input rule, and how the cell is read and written.
struct Col {
  std::string_view header;
  std::array<std::string_view, 3> names{};
  size_t name_count = 1;
  xlsx::Cell sample;
  std::optional<xlsx::Validation> rule;
  bool required = false;        // the rule carries the required prompt, warning style

  bool lower = false;           // text read in lower case
  bool validated = false;       // integer: anything but a decimal integer fails the import
  std::optional<int64_t> preset;  // validated integer: the value of an empty cell
  bool blank_zero = false;      // integer: 0 is exported as an empty cell
  bool skip_import = false;     // the column is not read for this row
  Result<> (*check)(std::string_view) = nullptr;  // text: the import fails unless it passes
  std::string (*from_label)(std::string_view) = nullptr;  // text kept as a label in the cell
  std::string (*to_label)(std::string_view) = nullptr;
  int64_t (*number_from_label)(std::string_view) = nullptr;  // integer kept as a label in the cell
  std::string (*number_to_label)(int64_t) = nullptr;

  explicit Col(std::string_view h) : header(h) { names[0] = h; }

  template <typename... More>
  Col& Names(std::string_view first, More... more) {
    static_assert(sizeof...(More) < 3, "at most three aliases");
    names = {first, std::string_view(more)...};
    name_count = 1 + sizeof...(More);
    return *this;
  }
  std::span<const std::string_view> Aliases() const { return {names.data(), name_count}; }

  Col& Sample(std::string_view text) {
    sample = xlsx::Cell::Text(std::string(text));
    return *this;
  }
  Col& Sample(double n) {
    sample = xlsx::Cell::Number(n);
    return *this;
  }
  // Input rules: required text (at least one character), whole numbers above or from a bound, a list.
  Col& Req() {
    rule = xlsx::Validation::TextLengthOf(xlsx::Validation::Criteria::GreaterOrEqual, 1);
    required = true;
    return *this;
  }
  Col& Gt(double n) {
    rule = xlsx::Validation::WholeNumberOf(xlsx::Validation::Criteria::GreaterThan, n);
    return *this;
  }
  Col& Ge(double n) {
    rule = xlsx::Validation::WholeNumberOf(xlsx::Validation::Criteria::GreaterOrEqual, n);
    return *this;
  }
  Col& List(std::vector<std::string> items) {
    rule = xlsx::Validation::ListOf(std::move(items));
    return *this;
  }
  Col& Required() {
    required = true;
    return *this;
  }

  Col& Lower() {
    lower = true;
    return *this;
  }
  Col& Validated(std::optional<int64_t> when_empty = std::nullopt) {
    validated = true;
    preset = when_empty;
    return *this;
  }
  Col& BlankZero() {
    blank_zero = true;
    return *this;
  }
  Col& ReadIf(bool read) {
    skip_import = !read;
    return *this;
  }
  Col& Check(Result<> (*f)(std::string_view)) {
    check = f;
    return *this;
  }
  Col& Labels(std::string (*from)(std::string_view), std::string (*to)(std::string_view)) {
    from_label = from;
    to_label = to;
    return *this;
  }
  Col& NumberLabels(int64_t (*from)(std::string_view), std::string (*to)(int64_t)) {
    number_from_label = from;
    number_to_label = to;
    return *this;
  }

  // The template's rule of this column, with the required prompt when asked.
  std::optional<xlsx::Validation> TemplateRule() const {
    if (!rule) return std::nullopt;
    xlsx::Validation v = *rule;
    if (required) {
      v.input_title = std::string(kRequiredTitle);
      v.warning = true;
    }
    return v;
  }
};

// The serial settings, embedded: their members sit directly in the enclosing record's object.
template <class V, class Self>
void SerialFields(V& v, Self& s) {
  v(Key("serialPort"), s.SerialPort);
  v(Key("baudrate"), s.Baudrate);
  v(Key("databit"), s.Databit);
  v(Key("stopbit"), s.Stopbit);
  v(Key("parity"), s.Parity);
}

// The serial settings of a record as one column (the serial text).
template <class Self>
auto& SerialOf(Self& r) {
  if constexpr (std::is_const_v<Self>) return static_cast<const SerialOption&>(r);
  else return static_cast<SerialOption&>(r);
}

namespace detail {

template <class T>
concept IntegerField = std::integral<T> && !std::same_as<T, bool>;
using StringMap = std::map<std::string, std::string>;

// ---- field visitors ---------------------------------------------------------------------------

struct JsonWriter {
  OrderedJson& j;
  void operator()(const Key& k, const std::string& s) {
    if (!k.omit_empty || !s.empty()) j[std::string(k.name)] = s;
  }
  void operator()(const Key& k, bool b) { j[std::string(k.name)] = b; }
  template <IntegerField T>
  void operator()(const Key& k, const T& n) {
    if (!k.omit_empty || n != 0) j[std::string(k.name)] = n;
  }
  // A text map is an object (null when absent); an optional JSON object is written as held.
  void operator()(const Key& k, const std::optional<StringMap>& m) {
    if (!m) {
      j[std::string(k.name)] = nullptr;
      return;
    }
    OrderedJson o = OrderedJson::object();
    for (const auto& [key, value] : *m) o[key] = value;
    j[std::string(k.name)] = std::move(o);
  }
  void operator()(const Key& k, const std::optional<Json>& o) {
    j[std::string(k.name)] = o ? OrderedJson(*o) : OrderedJson(nullptr);
  }
};

struct JsonFieldReader {
  const JsonReader& r;
  void operator()(const Key& k, std::string& s) { r.Text(k.name, s); }
  void operator()(const Key& k, bool& b) { r.Bool(k.name, b); }
  template <IntegerField T>
  void operator()(const Key& k, T& n) {
    r.Int(k.name, n);
  }
  // An object of texts; members of other kinds are noted and skipped.
  void operator()(const Key& k, std::optional<StringMap>& m) {
    const OrderedJson* p = r.Get(k.name);
    if (!p) return;
    if (!p->is_object()) {
      r.Note(k.name, "an object");
      return;
    }
    m.emplace();
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it.value().is_string()) {
        (*m)[it.key()] = it.value().get<std::string>();
      } else if (r.issues()) {
        r.issues()->push_back(r.path() + "." + std::string(k.name) + "." + it.key() + ": a string expected, got " +
                              it.value().type_name());
      }
    }
  }
  void operator()(const Key& k, std::optional<Json>& o) {
    const OrderedJson* p = r.Get(k.name);
    if (!p) return;
    if (p->is_object()) o = Json(*p);
    else r.Note(k.name, "an object");
  }
};

struct DefaultsFiller {
  template <class T>
  void operator()(const Key& k, T& n) {
    if constexpr (IntegerField<T>) {
      bool unset = n == 0;
      if constexpr (std::is_signed_v<T>) {
        if (k.fill == Key::Fill::IfNotPositive) unset = n <= 0;
      }
      if (k.fill != Key::Fill::Never && unset) n = static_cast<T>(k.fill_value);
    }
  }
};

struct Checker {
  Result<> result{};
  template <class T>
  void operator()(const Key& k, const T& v) {
    if constexpr (std::same_as<T, std::string>) {
      if (result && k.check) result = k.check(v);
    }
  }
};

struct SecretHider {
  template <class T>
  void operator()(const Key& k, T& v) {
    if constexpr (std::same_as<T, std::string>) {
      if (k.secret) v.clear();
    }
  }
};

// The secret texts of a record in field order, and where they go.
struct SecretCollector {
  std::vector<std::string> values{};
  template <class T>
  void operator()(const Key& k, const T& v) {
    if constexpr (std::same_as<T, std::string>) {
      if (k.secret) values.push_back(v);
    }
  }
};
struct SecretKeeper {
  const std::vector<std::string>& stored;
  size_t next = 0;
  template <class T>
  void operator()(const Key& k, T& v) {
    if constexpr (std::same_as<T, std::string>) {
      if (!k.secret) return;
      if (v.empty() && next < stored.size()) v = stored[next];
      ++next;
    }
  }
};

// ---- column visitors --------------------------------------------------------------------------

// Row import in three passes, so that errors come in the order the sheets promise: the plain
// cells first, then the validated and checked ones in column order, then the parsed texts (the
// serial text, JSON text).
enum class Pass : uint8_t { Plain, Checked, Parsed };

struct RowReader {
  const common::Row& row;
  const common::ExcelRowReader& h;
  Pass pass = Pass::Plain;
  Result<> result{};

  std::string Read(const Col& c) const {
    return c.lower ? h.ReadAnyLowercase(row, c.Aliases()) : h.ReadAny(row, c.Aliases());
  }
  bool Skip(const Col& c, Pass mine) const { return !result || c.skip_import || pass != mine; }

  void operator()(const Col& c, std::string& s) {
    if (Skip(c, c.check ? Pass::Checked : Pass::Plain)) return;
    s = Read(c);
    if (c.from_label) s = c.from_label(s);
    if (c.check) result = c.check(s);
  }
  template <IntegerField T>
  void operator()(const Col& c, T& n) {
    if (Skip(c, c.validated ? Pass::Checked : Pass::Plain)) return;
    const std::string text = Read(c);
    if (c.number_from_label) {
      n = static_cast<T>(c.number_from_label(text));
    } else if (!c.validated) {
      n = LowBits<T>(CellInt(text));
    } else if (text.empty()) {
      if (c.preset) n = LowBits<T>(*c.preset);
    } else if (auto v = ParseDecimalChecked(text); v) {
      n = LowBits<T>(*v);
    } else {
      result = Fail(v.error());
    }
  }
  // The serial text "port/baud/databits/parity/stopbits"; an empty cell changes nothing.
  void operator()(const Col& c, SerialOption& s) {
    if (Skip(c, Pass::Parsed)) return;
    if (const std::string text = Read(c); !text.empty()) result = s.parseString(text);
  }
  // A JSON object as text; an empty cell gives an empty object.
  void operator()(const Col& c, std::optional<Json>& o) {
    if (Skip(c, Pass::Parsed)) return;
    o = Json::object();
    const std::string text = Read(c);
    if (text.empty()) return;
    auto parsed = ParseJson(text);
    if (!parsed) {
      result = Wrap(std::string(c.header), parsed.error());
    } else if (!parsed->is_object()) {
      result = Failf("{}: a JSON object expected, got {}", c.header, parsed->type_name());
    } else {
      o = Json(*parsed);
    }
  }
};

// Appends a JSON object's compact text (members sorted); logs and appends nothing when it cannot
// be written.
void AppendJsonCell(Cells& row, const Json& j);

struct RowWriter {
  Cells& row;
  void operator()(const Col& c, const std::string& s) { row.push_back(TextCell(c.to_label ? c.to_label(s) : s)); }
  template <IntegerField T>
  void operator()(const Col& c, const T& n) {
    if (c.number_to_label) row.push_back(TextCell(c.number_to_label(static_cast<int64_t>(n))));
    else if (c.blank_zero && n == 0) row.emplace_back();
    else row.push_back(NumCell(n));
  }
  void operator()(const Col&, const SerialOption& s) { row.push_back(TextCell(s.toString())); }
  // Nothing at all when absent: the row simply ends.
  void operator()(const Col&, const std::optional<Json>& o) {
    if (o) AppendJsonCell(row, *o);
  }
};

struct ColumnLister {
  std::vector<SheetColumn> columns{};
  template <class T>
  void operator()(const Col& c, const T&) {
    columns.push_back(SheetColumn{std::string(c.header), c.sample, c.TemplateRule()});
  }
};

template <class R>
concept AlwaysWritten = requires { R::kAlwaysWritten; } && R::kAlwaysWritten;

}  // namespace detail

// ---- what a record's field list gives ---------------------------------------------------------

template <class R>
OrderedJson RecordToJson(const R& r) {
  OrderedJson j = OrderedJson::object();
  detail::JsonWriter w{j};
  R::Fields(w, r);
  return j;
}

// Reads a record object leniently: absent members and nulls keep the zero value; a member of the
// wrong type or out of the field's range keeps it too and is noted under `path`.
template <class R>
R RecordFromJson(const OrderedJson& j, JsonIssues* issues = nullptr, std::string path = std::string(R::kKey)) {
  R r;
  const detail::JsonReader reader(j, std::move(path), issues);
  detail::JsonFieldReader v{reader};
  R::Fields(v, r);
  return r;
}

template <class R>
void FillDefaults(R& r) {
  detail::DefaultsFiller v;
  R::Fields(v, r);
}

template <class R>
Result<> ValidateRecord(const R& r) {
  detail::Checker v;
  R::Fields(v, r);
  return v.result;
}

template <class R>
void HideSecrets(R& r) {
  detail::SecretHider v;
  R::Fields(v, r);
}

template <class R>
void KeepSecrets(R& update, const R& stored) {
  detail::SecretCollector c;
  R::Fields(c, stored);
  detail::SecretKeeper k{c.values};
  R::Fields(k, update);
}

// ---- what a sheet layout gives ----------------------------------------------------------------

// Sets the whole record from one sheet row: fields the sheet does not carry become zero or empty.
// On error the record is unchanged.
template <class Sheet, class R>
Result<> ImportRow(R& r, const common::Row& row, const common::ExcelRowReader& header) {
  R fresh{};
  detail::RowReader v{row, header};
  for (auto pass : {detail::Pass::Plain, detail::Pass::Checked, detail::Pass::Parsed}) {
    v.pass = pass;
    Sheet::Columns(v, fresh);
  }
  if (!v.result) return v.result;
  r = std::move(fresh);
  return {};
}

// Appends the record's cells in column order.
template <class Sheet, class R>
Cells ExportRow(const R& r, Cells row) {
  detail::RowWriter v{row};
  Sheet::Columns(v, r);
  return row;
}

template <class Sheet, class R>
std::vector<SheetColumn> SheetColumnsOf() {
  detail::ColumnLister v;
  const R r{};
  Sheet::Columns(v, r);
  return std::move(v.columns);
}

// ---- table entries ----------------------------------------------------------------------------

// The kind of record type R: R::kKey, R::kOrder, optionally R::kAlwaysWritten, and R::Fields.
template <class R>
const RecordKind& RecordKindOf() {
  static const RecordKind kind = [] {
    RecordKind k;
    k.key = R::kKey;
    k.order = R::kOrder;
    k.always_written = detail::AlwaysWritten<R>;
    k.read = [](const OrderedJson& j, JsonIssues* issues, const std::string& path) {
      return std::any(RecordFromJson<R>(j, issues, path));
    };
    k.write = [](const std::any& a) { return RecordToJson(std::any_cast<const R&>(a)); };
    k.equal = [](const std::any& a, const std::any& b) {
      return std::any_cast<const R&>(a) == std::any_cast<const R&>(b);
    };
    k.assign = [](std::any& to, const std::any& from) { std::any_cast<R&>(to) = std::any_cast<const R&>(from); };
    k.assign_move = [](std::any& to, std::any&& from) { std::any_cast<R&>(to) = std::move(std::any_cast<R&>(from)); };
    k.validate = [](const std::any& a) { return ValidateRecord(std::any_cast<const R&>(a)); };
    k.fill_defaults = [](std::any& a) { FillDefaults(std::any_cast<R&>(a)); };
    k.hide_secrets = [](std::any& a) { HideSecrets(std::any_cast<R&>(a)); };
    k.keep_secrets = [](std::any& u, const std::any& s) {
      KeepSecrets(std::any_cast<R&>(u), std::any_cast<const R&>(s));
    };
    return k;
  }();
  return kind;
}

// The sheet `name` filling records of type R through the layout Sheet; `protocol` empty for a
// template sheet that carries no protocol.
template <class R, class Sheet>
ChannelSheet MakeSheet(std::string_view name, int order, std::string_view protocol) {
  ChannelSheet s;
  s.name = name;
  s.order = order;
  s.protocol = protocol;
  s.columns = SheetColumnsOf<Sheet, R>();
  s.import_row = [](ChannelOptions& o, const common::Row& row, const common::ExcelRowReader& h) -> Result<> {
    R r{};
    if (auto res = ImportRow<Sheet>(r, row, h); !res) return res;
    o.Set(std::move(r));
    return {};
  };
  s.export_row = [](const ChannelOptions& o, Cells row) {
    const R* r = o.Get<R>();
    return r ? ExportRow<Sheet>(*r, std::move(row)) : row;
  };
  return s;
}

}  // namespace corvane::models
