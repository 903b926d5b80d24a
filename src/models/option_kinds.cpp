/*
 * Keeps two process-wide registries, record kinds and channel sheets, each listed as pointers
 * sorted by order. Registration refuses an entry that clashes with one already held, and lookups
 * scan the list under the same mutex. Nothing is ever removed, so a returned pointer can be used
 * after the lock is released.
 */
#include "models/option_kinds.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "log/log.h"

namespace corvane::models {

namespace {

struct Tables {
  std::mutex mu;
  std::vector<const RecordKind*> kinds;  // by order
  // emplace_back on a deque leaves existing elements in place; a growing vector would move them
  // and break the pointers in sheet_order.
  std::deque<ChannelSheet> sheets;       // stable addresses
  std::vector<const ChannelSheet*> sheet_order;
};

Tables& T() {
  static Tables* t = new Tables;  // read by every options decode until the process ends
  return *t;
}

const log::Log& Logger() {
  static const log::Log l = log::Module("models");
  return l;
}

}  // namespace

// Stores the address, not a copy, so kind has to live as long as the registry, as the static in
// RecordKindOf does.
void RegisterRecordKind(const RecordKind& kind) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const RecordKind* k : t.kinds) {
    if (k == &kind) return;
    if (k->key == kind.key || k->order == kind.order) {
      Logger().Error("option record {:?} (position {}) refused: {:?} holds the key or the position", kind.key,
                     kind.order, k->key);
      return;
    }
  }
  // Inserts before the first larger order: with 10, 20 and 30 held, 25 goes before 30, and 40 goes
  // at the end.
  auto at = std::find_if(t.kinds.begin(), t.kinds.end(), [&](const RecordKind* k) { return k->order > kind.order; });
  t.kinds.insert(at, &kind);
}

const RecordKind* FindRecordKind(std::string_view key) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const RecordKind* k : t.kinds) {
    if (k->key == key) return k;
  }
  return nullptr;
}

std::vector<const RecordKind*> RecordKinds() {
  auto& t = T();
  std::lock_guard lk(t.mu);
  return t.kinds;
}

void RegisterChannelSheet(ChannelSheet sheet) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const ChannelSheet* s : t.sheet_order) {
    const bool same = s->name == sheet.name && s->order == sheet.order && s->protocol == sheet.protocol &&
                      s->import_row == sheet.import_row && s->export_row == sheet.export_row;
    if (same) return;  // the same descriptor registered again
    // Several sheets may have an empty protocol; a non-empty one belongs to a single sheet.
    if (s->name == sheet.name || s->order == sheet.order || (!sheet.protocol.empty() && s->protocol == sheet.protocol)) {
      Logger().Error("channel sheet {:?} (position {}) refused: {:?} holds the name, the position or the protocol",
                     sheet.name, sheet.order, s->name);
      return;
    }
  }
  const ChannelSheet* added = &t.sheets.emplace_back(std::move(sheet));
  auto at = std::find_if(t.sheet_order.begin(), t.sheet_order.end(),
                         [&](const ChannelSheet* s) { return s->order > added->order; });
  t.sheet_order.insert(at, added);
}

std::vector<const ChannelSheet*> ChannelSheets() {
  auto& t = T();
  std::lock_guard lk(t.mu);
  return t.sheet_order;
}

const ChannelSheet* FindChannelSheet(std::string_view name) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const ChannelSheet* s : t.sheet_order) {
    if (s->name == name) return s;
  }
  return nullptr;
}

const ChannelSheet* ChannelSheetOfProtocol(std::string_view protocol) {
  // Without this, an empty argument would match the first sheet that carries no protocol.
  if (protocol.empty()) return nullptr;
  auto& t = T();
  std::lock_guard lk(t.mu);
  for (const ChannelSheet* s : t.sheet_order) {
    if (s->protocol == protocol) return s;
  }
  return nullptr;
}

}  // namespace corvane::models
