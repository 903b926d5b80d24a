/*
 * Reads and writes the channel group rows, through the shared handle or, for the bulk calls,
 * through an executor the caller supplies. Every insert goes through InsertGroups, so the column
 * list is built in one place. Delete also changes channel rows, by way of DatachannelService.
 * Errors are returned to the caller and not logged here.
 */
#include "service/data_channel_groups_store.h"

#include "models/models.h"
#include "random/random.h"
#include "service/data_channels_store.h"

namespace corvane::service {

namespace {

Result<> InsertGroups(db::Executor& ex, const std::vector<models::DataChannelGroup>& groups, size_t batch_rows) {
  db::InsertSpec spec;
  spec.table = std::string(models::kDataChannelGroupTable);
  // Columns and values are matched by position, so kDataChannelGroupColumns and
  // DataChannelGroupColumnValues must keep the same order.
  for (auto col : models::kDataChannelGroupColumns) spec.columns.emplace_back(col);
  std::vector<std::vector<Value>> rows;
  rows.reserve(groups.size());
  for (const auto& g : groups) rows.push_back(models::DataChannelGroupColumnValues(g));
  auto r = db::InsertRows(ex, spec, rows, batch_rows);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Result<std::vector<models::DataChannelGroup>> DataChannelGroupStore::FindAll() const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query("SELECT `id`, `name`, `description` FROM `data_channel_groups` ORDER BY `name`");
  if (!rows) return Fail(rows.error());
  std::vector<models::DataChannelGroup> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(models::DataChannelGroupFromRow(r));
  return out;
}

Result<> DataChannelGroupStore::Create(models::DataChannelGroup& g) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // Works on a copy, so the caller's group gets its new ID only once the insert has succeeded. An
  // ID already set in g is replaced.
  models::DataChannelGroup row = g;
  row.ID = random::XID();
  if (auto r = InsertGroups(**h, {row}, 1); !r) return r;
  g = std::move(row);
  return {};
}

Result<> DataChannelGroupStore::Save(const models::DataChannelGroup& g) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->Transaction([&](db::Executor& tx) -> Result<> {
    auto r = tx.Exec("UPDATE `data_channel_groups` SET `name` = ?, `description` = ? WHERE `id` = ?",
                     {g.Name, g.Description, g.ID});
    if (!r) return Fail(r.error());
    // This test needs rows_affected to count the rows matched by ID, even if their values stay the
    // same; otherwise an unchanged group would go on to the insert under an ID that exists.
    if (r->rows_affected > 0) return {};
    return InsertGroups(tx, {g}, 1);
  });
}

Result<> DataChannelGroupStore::Delete(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->Transaction([&](db::Executor& tx) -> Result<> {
    // DetachGroup gets tx rather than its own handle, so the change to the channels and the delete
    // belong to one transaction.
    if (auto r = DatachannelService{}.DetachGroup(tx, id); !r) return r;
    if (auto r = tx.Exec("DELETE FROM `data_channel_groups` WHERE `id` = ?", {std::string(id)}); !r) {
      return Fail(r.error());
    }
    return {};
  });
}

Result<std::string> DataChannelGroupStore::FindOrCreateByName(const std::string& name) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto row = (*h)->QueryRow("SELECT `id` FROM `data_channel_groups` WHERE `name` = ? LIMIT 1", {name});
  if (!row) return Fail(row.error());
  // There are two layers to check: the outer one is a failed query, the inner one a query that
  // found no row.
  if (*row) return (*row)->Text("id");
  std::string id = random::XID();
  // Lookup and insert are separate statements. If another caller adds the name in between, the
  // unique key rejects this insert and the error is returned.
  if (auto r = InsertGroups(**h, {models::DataChannelGroup{id, name, ""}}, 1); !r) return Fail(r.error());
  return id;
}

// Only describes the query; no row is read here.
db::PagedQuery DataChannelGroupStore::AllInPages() const {
  db::PagedQuery q;
  q.table = std::string(models::kDataChannelGroupTable);
  q.columns.assign(models::kDataChannelGroupColumns.begin(), models::kDataChannelGroupColumns.end());
  q.key = {"id"};
  return q;
}

// Runs no statement on the channels, unlike Delete, so their group_id values are left to the
// caller, who also decides on the transaction.
Result<> DataChannelGroupStore::DeleteAll(db::Executor& ex) const {
  if (auto r = ex.Exec("DELETE FROM `data_channel_groups`"); !r) return Fail(r.error());
  return {};
}

// The groups keep the IDs they carry; none is generated as in Create.
Result<> DataChannelGroupStore::InsertAll(db::Executor& ex, const std::vector<models::DataChannelGroup>& groups,
                                          size_t batch_rows) const {
  return InsertGroups(ex, groups, batch_rows);
}

}  // namespace corvane::service
