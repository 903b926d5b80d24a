/*
 * Reads request fields from a query, a form or a JSON body through one interface, and adds guards,
 * CSV output and background threads for controllers. RequestForm::Read decides the source once: a
 * parsed JSON body makes the typed readers go through Member, and without one they go through
 * Field. Readers assign their output only after a value has converted, so callers can preset
 * defaults. Background tasks live in one process-wide list guarded by a mutex, and threads are
 * moved out of it before they are joined.
 */
#include "web/controller/apicommon/apicommon.h"

#include <charconv>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "web/authz/authz.h"

namespace corvane::web::controller::apicommon {

namespace {

std::string_view JsonTypeName(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::boolean: return "bool";
    // Signed, unsigned and floating values all share this name.
    default: return "number";
  }
}

Error FieldError(const OrderedJson& got, std::string_view record, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeName(got), record, key, want));
}

// The whole text must be a decimal number: "12a" stops early and is a syntax error, as is a
// leading plus sign. For 9223372036854775808 the digits are all consumed, so it passes the syntax
// check and is reported as out of range.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size()) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range) return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  return v;
}

}  // namespace

Error TypeError(const OrderedJson& got, std::string_view what) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", JsonTypeName(got), what));
}

Result<OrderedJson> ReadJsonBody(const http::Context& c) {
  const std::string& body = c.Body();
  // A body of nothing but white space counts as empty, so it gets the short error instead of a
  // parser message.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
  return ParseJson(body);
}

Result<RequestForm> RequestForm::Read(const http::Context& c, std::string_view record) {
  // The form keeps a pointer to the context, which must therefore outlive it.
  RequestForm f(c, std::string(record));
  if (c.Method() != "GET" && c.ContentType() == "application/json") {
    auto j = ReadJsonBody(c);
    if (!j) return Fail(j.error());
    f.json_ = std::move(*j);
  } else if (c.Method() != "GET") {
    // A malformed form body is reported here, once, so the field readers need not check for it.
    if (const auto& err = c.FormError()) return Fail(*err);
  }
  return f;
}

// A JSON body that is not an object, such as [1], behaves as if every key were absent. The
// returned pointer refers into the stored body and must not outlive this form.
const OrderedJson* RequestForm::Member(std::string_view key) const {
  if (!json_ || !json_->is_object()) return nullptr;
  auto it = json_->find(key);
  if (it == json_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> RequestForm::Field(std::string_view key) const {
  if (c_->Method() == "GET") return c_->GetQuery(key);
  return c_->FormValue(key);
}

bool RequestForm::Has(std::string_view key) const {
  if (json_) return Member(key) != nullptr;
  return Field(key).has_value();
}

Result<> RequestForm::Text(std::string_view key, std::string& out) const {
  if (json_) {
    const OrderedJson* m = Member(key);
    if (!m) return {};
    if (!m->is_string()) return Fail(FieldError(*m, record_, key, "string"));
    out = m->get<std::string>();
    return {};
  }
  if (auto v = Field(key)) out = std::move(*v);
  return {};
}

Result<> RequestForm::Int(std::string_view key, int64_t& out) const {
  if (json_) {
    const OrderedJson* m = Member(key);
    if (!m) return {};
    if (m->is_number_integer()) {
      // Values above the signed maximum arrive as unsigned; without this test 9223372036854775808
      // would turn negative in the conversion below.
      if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(FieldError(*m, record_, key, "int64"));
      }
      out = m->get<int64_t>();
      return {};
    }
    // Fractions end here too: 3.0 is stored as a floating number and is refused, not rounded.
    return Fail(FieldError(*m, record_, key, "int64"));
  }
  auto v = Field(key);
  if (!v) return {};
  // A field present but empty sets zero, whereas an absent field keeps the caller's value.
  if (v->empty()) {
    out = 0;
    return {};
  }
  auto n = ParseInt(*v);
  if (!n) return Fail(n.error());
  out = *n;
  return {};
}

Result<> RequestForm::Bool(std::string_view key, bool& out) const {
  if (json_) {
    const OrderedJson* m = Member(key);
    if (!m) return {};
    if (!m->is_boolean()) return Fail(FieldError(*m, record_, key, "bool"));
    out = m->get<bool>();
    return {};
  }
  auto v = Field(key);
  if (!v) return {};
  const std::string& t = *v;
  if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    out = false;
  } else if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    out = true;
  } else {
    // Matching is exact, so mixed spellings such as "tRUE" or "yes" are errors.
    return Failf("strconv.ParseBool: parsing \"{}\": invalid syntax", t);
  }
  return {};
}

Result<> RequestForm::TimeField(std::string_view key, Time& out) const {
  std::string text;
  if (json_) {
    const OrderedJson* m = Member(key);
    if (!m) return {};
    if (!m->is_string()) return Fail(FieldError(*m, record_, key, "time.Time"));
    text = m->get<std::string>();
  } else {
    auto v = Field(key);
    if (!v) return {};
    if (v->empty()) {
      out = Time();
      return {};
    }
    text = std::move(*v);
  }
  // An empty JSON string reaches the parser, unlike an empty form field, which has already
  // returned the zero time.
  auto t = Time::ParseRfc3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Result<> RequestForm::TextList(std::string_view key, std::vector<std::string>& out) const {
  if (json_) {
    const OrderedJson* m = Member(key);
    if (!m) return {};
    if (!m->is_array()) return Fail(FieldError(*m, record_, key, "[]string"));
    // Collected in a local list so that a bad element, as in ["a",1], leaves the caller's list
    // untouched. An empty array does replace it with an empty list.
    std::vector<std::string> list;
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail(FieldError(e, record_, key, "string"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }
  std::vector<std::string> list;
  if (c_->Method() != "GET") {
    auto [b, e] = c_->PostFormParams().equal_range(std::string(key));
    for (auto it = b; it != e; ++it) list.push_back(it->second);
  }
  // The query is consulted only when the body gave no value; the two sources are not merged.
  if (list.empty()) list = c_->QueryArray(key);
  if (!list.empty()) out = std::move(list);
  return {};
}

http::Handler AdminOnly() {
  return [](http::Context& c) {
    auto u = authz::GetCurrentUser(c);
    // Returning without aborting lets the request go on. A request with no current user falls
    // through to the refusal.
    if (u && u->Role == "admin") return;
    Json body = {{"msg", "permission denied"}};
    c.AbortWithJSON(403, body);
  };
}

void ImportFileTooLarge(http::Context& c) {
  OrderedJson body = OrderedJson::object();
  body["success"] = false;
  body["code"] = "import-file-too-large";
  body["errArgs"] = nullptr;
  c.AbortWithJSON(200, body);
}

namespace {

// Tests the first character, not just the first byte: white space outside ASCII is recognised by
// its two or three UTF-8 bytes. For example C2 A0 is a no-break space, while C2 followed by other
// bytes is an ordinary character.
bool StartsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  unsigned char b0 = static_cast<unsigned char>(f[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return true;
  if (f.size() >= 2 && b0 == 0xC2) {
    unsigned char b1 = static_cast<unsigned char>(f[1]);
    return b1 == 0x85 || b1 == 0xA0;  // NEL, NBSP
  }
  if (f.size() >= 3) {
    unsigned char b1 = static_cast<unsigned char>(f[1]), b2 = static_cast<unsigned char>(f[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return true;                 // U+1680
    // These third bytes cover U+2000 to U+200A, the line and paragraph separators, and U+202F.
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return true;                 // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return true;                 // U+3000
  }
  return false;
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  // A bare \. is the end-of-data mark of PostgreSQL's COPY text, so quoting keeps it readable as a
  // value.
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(f);
}

}  // namespace

// The fields a, an empty one and x"y give a,,"x""y" and a line feed. Earlier content of the output
// is kept, so records can be appended one after another.
void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char ch : f) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
}

namespace {

struct BackgroundTasks {
  struct Item {
    std::jthread thread;
    // Shared with the thread, so the flag keeps one address while the item itself is moved into
    // and between lists.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mu;
  std::list<Item> items;

  // Takes the finished tasks out under the lock; they are joined by the caller.
  std::list<Item> TakeFinished() {
    std::list<Item> out;
    std::lock_guard lk(mu);
    for (auto it = items.begin(); it != items.end();) {
      // Taken before the splice, because afterwards the iterator belongs to the other list and
      // would walk that one.
      auto next = std::next(it);
      if (it->done->load()) out.splice(out.end(), items, it);
      it = next;
    }
    return out;
  }
};

// Created on first use. Destroying the list at process exit joins any threads still in it.
BackgroundTasks& Tasks() {
  static BackgroundTasks t;
  return t;
}

}  // namespace

void Background(std::function<void()> fn) {
  auto& t = Tasks();
  // Declared before the lock guard and so destroyed after it: the mutex is free again when these
  // threads are joined.
  auto finished = t.TakeFinished();  // joined here, outside the lock
  BackgroundTasks::Item item;
  auto done = item.done;
  // An exception leaving the thread function would terminate the process, so everything is caught
  // and logged. The flag is set after the handlers, which lets failed tasks be collected as well.
  item.thread = std::jthread([fn = std::move(fn), done] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Module("web").Error("background task failed: {}", e.what());
    } catch (...) {
      log::Module("web").Error("background task failed");
    }
    done->store(true);
  });
  std::lock_guard lk(t.mu);
  t.items.push_back(std::move(item));
}

// Repeats until the list is found empty, since a running task may start another. Joining happens
// without the lock, otherwise such a task would block in Background and never end. It must not be
// called from a background task, which would then join itself.
void WaitBackground() {
  auto& t = Tasks();
  for (;;) {
    std::list<BackgroundTasks::Item> all;
    {
      std::lock_guard lk(t.mu);
      all.swap(t.items);
    }
    if (all.empty()) return;
    all.clear();  // joins
  }
}

}  // namespace corvane::web::controller::apicommon
