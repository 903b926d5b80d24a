// The option records of a data channel, stored as JSON text in data_channels.options and sent as
// the "options" member of a channel wherever a channel travels as JSON.
#pragma once
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/option_kinds.h"
#include "models/options_common.h"
#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::models {

// The kind of record type R (defined with the field lists, models/option_fields.h).
template <class R>
const RecordKind& RecordKindOf();

// Records of the registered kinds, at most one per kind; a channel normally carries the record of
// its own protocol. Collectors reach theirs by type: `row.Options->Get<MyRecord>()`.
//
// JSON: the records in the kinds' stored order (RecordKind::order); an absent record is left out,
// except a kind marked always-written, which is written as null. A stored record (an object
// member) that no registered kind reads, such as the record of a protocol this program does not
// register or of a newer writer, is kept as it was written and written back after the records, so
// re-saving a channel never loses a stored record; other unknown members are dropped.
class ChannelOptions {
 public:
  // Assignment assigns the records of kinds both sides hold in place, so a pointer to a record
  // stays valid for as long as the options hold a record of its kind.
  ChannelOptions() = default;
  ChannelOptions(const ChannelOptions& other);
  ChannelOptions& operator=(const ChannelOptions& other);
  ChannelOptions(ChannelOptions&&) noexcept = default;
  ChannelOptions& operator=(ChannelOptions&& other);

  // The record of type R, or nullptr. The pointer stays valid while the options hold a record of
  // that kind (setting, reading or assigning one changes it in place).
  template <class R>
  R* Get() {
    std::any* a = Find(R::kKey);
    return a ? std::any_cast<R>(a) : nullptr;
  }
  template <class R>
  const R* Get() const {
    const std::any* a = Find(R::kKey);
    return a ? std::any_cast<R>(a) : nullptr;
  }
  template <class R>
  bool Has() const {
    return Get<R>() != nullptr;
  }
  // Puts the record, replacing one of its kind.
  template <class R>
  R& Set(R record) {
    return *std::any_cast<R>(&Put(RecordKindOf<R>(), std::any(std::move(record))));
  }
  template <class R>
  R& Emplace() {
    return Set(R{});
  }
  template <class R>
  void Reset() {
    Erase(R::kKey);
  }

  // By JSON key, for the tables that name a record by its key.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::any* Find(std::string_view key);
  const std::any* Find(std::string_view key) const;
  std::any& Put(const RecordKind& kind, std::any record);
  void Erase(std::string_view key);
  // Fills the collector defaults of the record under `key`; false when there is no such record.
  bool FillDefaults(std::string_view key);
  // Secret fields emptied (before the options are shown).
  void HideSecrets();
  // Empty secret fields take those of the same record in `stored`.
  void KeepSecrets(const ChannelOptions& stored);

  OrderedJson ToJson() const;
  // Reads an options object leniently, as written by this or an older or foreign writer: a
  // member of the wrong type keeps its zero value (a record member that is not an object gives no
  // record) and is noted in `issues`; every other member is read. Not an object: an error.
  static Result<ChannelOptions> FromJson(const OrderedJson& j, JsonIssues* issues = nullptr);

  // The stored form: the compact JSON text ("<", ">", "&" escaped as \u003c, \u003e, \u0026).
  Result<std::string> Value() const;
  // Reads a stored value. Bytes and text are decoded as JSON (FromJson; members the document
  // holds replace those of this record, a null member clears one, absent ones stay as they are);
  // a document that is not JSON, or not an object, is an error and leaves the record unchanged.
  // Any other kind (null) leaves the record as it is without an error.
  Result<> Scan(const ::corvane::Value& stored, JsonIssues* issues = nullptr);

  // Checks what must hold wherever options enter from outside (REST, deploy package, workbook):
  // the checks of every record's fields.
  Result<> Validate() const;

  friend bool operator==(const ChannelOptions& a, const ChannelOptions& b);

 private:
  struct Slot {
    const RecordKind* kind;
    std::unique_ptr<std::any> record;  // boxed, so Get pointers survive other records' changes
  };
  void ReadMembers(const OrderedJson& j, JsonIssues* issues);
  template <class Other>
  void AssignFrom(Other&& other);

  std::vector<Slot> slots_;                                   // by kind order
  std::vector<std::pair<std::string, OrderedJson>> unread_;  // members no registered kind reads
};

}  // namespace corvane::models
