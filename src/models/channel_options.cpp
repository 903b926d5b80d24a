/*
 * Keeps a channel's option records and converts them to and from JSON. Each slot pairs a
 * RecordKind, whose functions do the type-specific work, with a boxed std::any, so nothing here
 * names a concrete record type. FromJson and Scan both read through ReadMembers, which stores
 * records with Put; Value writes the text of ToJson. Members that no known kind reads wait in
 * unread_ and are written back after the records. Much of the care below keeps the boxes in place,
 * because callers hold pointers into them.
 */
#include "models/channel_options.h"

#include <algorithm>
#include <type_traits>

namespace corvane::models {

namespace {
constexpr const char* kPath = "options";
}  // namespace

ChannelOptions::ChannelOptions(const ChannelOptions& other) : unread_(other.unread_) {
  slots_.reserve(other.slots_.size());
  // The boxes are uniquely owned, so copying clones each record into a new box; pointers into
  // other do not refer to the copy.
  for (const Slot& s : other.slots_) slots_.push_back(Slot{s.kind, std::make_unique<std::any>(*s.record)});
}

// Takes other's records: those of a kind this holds too are assigned into the record held, the
// others are added (copied, or taken over when other is given up), and records other lacks go.
template <class Other>
void ChannelOptions::AssignFrom(Other&& other) {
  // Copy assignment passes a const lvalue and move assignment an rvalue. A non-const lvalue would
  // count as a move and be emptied, so callers must keep to those two forms.
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<Other>>;
  std::vector<Slot> next;
  next.reserve(other.slots_.size());
  for (auto& theirs : other.slots_) {
    // Matches by the kind's address, not its key, since assign and assign_move work on two records
    // of the same kind.
    auto mine = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.kind == theirs.kind; });
    if (mine != slots_.end()) {
      if constexpr (kMove) mine->kind->assign_move(*mine->record, std::move(*theirs.record));
      else mine->kind->assign(*mine->record, *theirs.record);
      // Moving the slot moves ownership of the box, not the box itself, so pointers handed out by
      // Get stay valid.
      next.push_back(std::move(*mine));
    } else if constexpr (kMove) {
      next.push_back(std::move(theirs));
    } else {
      next.push_back(Slot{theirs.kind, std::make_unique<std::any>(*theirs.record)});
    }
  }
  // Records whose kind other lacks are still in the old slots_ and are destroyed here.
  slots_ = std::move(next);
  if constexpr (kMove) {
    unread_ = std::move(other.unread_);
    // Slots taken over above have left null boxes behind, so the list is cleared; other ends up
    // empty but usable.
    other.slots_.clear();
    other.unread_.clear();
  } else {
    unread_ = other.unread_;
  }
}

ChannelOptions& ChannelOptions::operator=(const ChannelOptions& other) {
  if (this != &other) AssignFrom(other);
  return *this;
}

ChannelOptions& ChannelOptions::operator=(ChannelOptions&& other) {
  // Without this check, assigning an object to itself would end with the clear calls in AssignFrom
  // emptying it.
  if (this != &other) AssignFrom(std::move(other));
  return *this;
}

std::any* ChannelOptions::Find(std::string_view key) {
  for (Slot& s : slots_) {
    if (s.kind->key == key) return s.record.get();
  }
  return nullptr;
}

const std::any* ChannelOptions::Find(std::string_view key) const {
  for (const Slot& s : slots_) {
    if (s.kind->key == key) return s.record.get();
  }
  return nullptr;
}

std::any& ChannelOptions::Put(const RecordKind& kind, std::any record) {
  for (Slot& s : slots_) {
    if (s.kind->key != kind.key) continue;
    // The same key can come from a different kind object. Then the whole std::any is replaced: the
    // box stays, but pointers to the old record inside it no longer hold.
    if (s.kind == &kind) {
      kind.assign_move(*s.record, std::move(record));  // in place: pointers to the record stay valid
    } else {
      s.kind = &kind;
      *s.record = std::move(record);
    }
    return *s.record;
  }
  // A member of this key kept unread (its kind registered later) gives way to the record.
  std::erase_if(unread_, [&](const auto& m) { return m.first == kind.key; });
  // Inserts before the first slot of higher order: with orders 10 and 30 held, 20 goes between
  // them, and an equal order goes after the ones present. Slots may move in the vector, but the
  // boxed records do not.
  auto at = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.kind->order > kind.order; });
  return *slots_.insert(at, Slot{&kind, std::make_unique<std::any>(std::move(record))})->record;
}

void ChannelOptions::Erase(std::string_view key) {
  std::erase_if(slots_, [&](const Slot& s) { return s.kind->key == key; });
}

bool ChannelOptions::FillDefaults(std::string_view key) {
  for (Slot& s : slots_) {
    if (s.kind->key != key) continue;
    s.kind->fill_defaults(*s.record);
    return true;
  }
  return false;
}

void ChannelOptions::HideSecrets() {
  for (Slot& s : slots_) s.kind->hide_secrets(*s.record);
}

void ChannelOptions::KeepSecrets(const ChannelOptions& stored) {
  for (Slot& s : slots_) {
    for (const Slot& t : stored.slots_) {
      // The kinds must be the same object because keep_secrets handles both records as one type. A
      // record without a counterpart in stored is left as it is.
      if (t.kind == s.kind) s.kind->keep_secrets(*s.record, *t.record);
    }
  }
}

OrderedJson ChannelOptions::ToJson() const {
  // The records and the always-written kinds that are absent, merged in stored order.
  std::vector<std::pair<const RecordKind*, const std::any*>> members;
  for (const Slot& s : slots_) members.emplace_back(s.kind, s.record.get());
  for (const RecordKind* k : RecordKinds()) {
    // The null pointer marks a kind without a record, which is written as JSON null below.
    if (k->always_written && !Find(k->key)) members.emplace_back(k, nullptr);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first->order < b.first->order; });
  OrderedJson j = OrderedJson::object();
  for (const auto& [kind, record] : members) {
    j[std::string(kind->key)] = record ? kind->write(*record) : OrderedJson(nullptr);
  }
  for (const auto& [key, member] : unread_) {
    // A key already written as a record or null wins over the unread member, so no key is written
    // twice.
    if (!j.contains(key)) j[key] = member;
  }
  return j;
}

// Applies the members the object holds: a record object replaces the record, a null clears it,
// any other kind is noted and keeps it. Notes come in stored member order. The kinds read are the
// registered ones and those of records already held.
void ChannelOptions::ReadMembers(const OrderedJson& j, JsonIssues* issues) {
  // Adds the kinds of held records to a copy of the registered list, so a record put under an
  // unregistered kind is still updated and not treated as unknown.
  std::vector<const RecordKind*> kinds = RecordKinds();
  for (const Slot& s : slots_) {
    if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) kinds.push_back(s.kind);
  }
  std::stable_sort(kinds.begin(), kinds.end(), [](const RecordKind* a, const RecordKind* b) { return a->order < b->order; });
  for (const RecordKind* kind : kinds) {
    auto it = j.find(kind->key);
    if (it == j.end()) continue;
    if (it->is_null()) {
      Erase(kind->key);
      continue;
    }
    if (!it->is_object()) {
      // With a key x holding an array, the note reads "options.x: an object expected, got array".
      if (issues) issues->push_back(fmt::format("{}.{}: an object expected, got {}", kPath, kind->key, it->type_name()));
      continue;
    }
    Put(*kind, kind->read(*it, issues, fmt::format("{}.{}", kPath, kind->key)));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (std::any_of(kinds.begin(), kinds.end(), [&](const RecordKind* k) { return k->key == key; })) continue;
    // Removes an earlier member of this key first, so a second read replaces it and does not add a
    // duplicate. If the new value is not an object, the old one is gone and nothing takes its
    // place.
    std::erase_if(unread_, [&](const auto& m) { return m.first == key; });
    if (it->is_object()) unread_.emplace_back(key, it.value());
  }
}

Result<ChannelOptions> ChannelOptions::FromJson(const OrderedJson& j, JsonIssues* issues) {
  if (!j.is_object()) return Failf("channel options: a JSON object expected, got {}", j.type_name());
  ChannelOptions o;
  o.ReadMembers(j, issues);
  return o;
}

Result<std::string> ChannelOptions::Value() const {
  // Exceptions raised while writing the records or the text come back as an error result, so
  // callers need only check the Result.
  try {
    return Dump(ToJson(), true);
  } catch (const std::exception& e) {
    return Failf("channel options: {}", e.what());
  }
}

Result<> ChannelOptions::Scan(const ::corvane::Value& stored, JsonIssues* issues) {
  if (!stored.IsBytes() && !stored.IsString()) return {};
  auto parsed = ParseJson(stored.AsString());
  if (!parsed) return Wrap("channel options", parsed.error());
  // A stored JSON null counts as nothing stored, like a database null. These checks come before
  // ReadMembers so that a rejected document changes nothing.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return Failf("channel options: a JSON object expected, got {}", parsed->type_name());
  ReadMembers(*parsed, issues);
  return {};
}

Result<> ChannelOptions::Validate() const {
  for (const Slot& s : slots_) {
    // Stops at the first record that fails and returns its error, in slot order; options without
    // records pass.
    if (auto r = s.kind->validate(*s.record); !r) return r;
  }
  return {};
}

bool operator==(const ChannelOptions& a, const ChannelOptions& b) {
  if (a.slots_.size() != b.slots_.size() || a.unread_ != b.unread_) return false;
  // Compares position by position, which relies on both sides keeping their slots in kind order.
  // The key is compared first, so equal is not called on records with different keys. The order of
  // unread_ members counts too.
  for (size_t i = 0; i < a.slots_.size(); ++i) {
    const auto& x = a.slots_[i];
    const auto& y = b.slots_[i];
    if (x.kind->key != y.kind->key || !x.kind->equal(*x.record, *y.record)) return false;
  }
  return true;
}

}  // namespace corvane::models
