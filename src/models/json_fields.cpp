/*
 * Reads single members of a JSON object into record fields and formats times for writing. Each
 * reader looks its member up through Member, checks the type and assigns only on success, so on
 * error the target keeps its former value.
 */
#include "models/json_fields.h"

namespace corvane::models::detail {

namespace {
// Folds three cases into nullptr: j is no object, the key is absent, or its value is null. The
// pointer refers into j and is valid only as long as j is unchanged.
const OrderedJson* Member(const OrderedJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
// A number under "name", for example, gives: json: cannot read number value into field "name" of
// type string.
std::unexpected<Error> WrongType(std::string_view key, const OrderedJson& v, std::string_view want) {
  return Failf("json: cannot read {} value into field \"{}\" of type {}", v.type_name(), key, want);
}
}  // namespace

Result<> ReadString(const OrderedJson& j, std::string_view key, std::string& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return WrongType(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Result<> ReadOptString(const OrderedJson& j, std::string_view key, std::optional<std::string>& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) {
    // Unlike the other readers, this one clears the target when the member is absent or null.
    out.reset();
    return {};
  }
  if (!v->is_string()) return WrongType(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Result<> ReadBool(const OrderedJson& j, std::string_view key, bool& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return WrongType(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Result<> ReadTime(const OrderedJson& j, std::string_view key, Time& out) {
  const OrderedJson* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return WrongType(key, *v, "time");
  auto t = Time::ParseRfc3339(v->get<std::string>());
  if (!t) return Failf("json: field \"{}\": {}", key, t.error().What());
  out = *t;
  return {};
}

std::string JsonTime(const Time& t) { return t.Rfc3339Nano(); }

}  // namespace corvane::models::detail
