/*
 * Holds the statements on the data channel rows. Create, Update and Delete run several steps in
 * one transaction of their own, while the calls that take an executor run inside whatever the
 * caller has begun. List and FindByID read rows through ReadChannel, which logs and drops an
 * unreadable one; FindWithGroupName fails on it instead. Methods that return a Result pass errors
 * on, and the others turn them into an empty answer or false.
 */
#include "service/data_channels_store.h"

#include "db/db.h"
#include "log/log.h"
#include "models/like.h"
#include "models/models.h"
#include "random/random.h"
#include "service/device_points_store.h"

namespace corvane::service {

namespace {

log::Log Logger() { return log::Module("service"); }

// Builds a list such as `id`,`name`, with a comma before each column but the first.
std::string ChannelColumns() {
  std::string s;
  for (auto c : models::kDataChannelColumns) {
    if (!s.empty()) s += ',';
    s += '`';
    s += c;
    s += '`';
  }
  return s;
}

// Built once and shared as a const reference; callers add their clauses to a copy.
const std::string& SelectChannels() {
  static const std::string sql = "SELECT " + ChannelColumns() + " FROM `data_channels`";
  return sql;
}

// A channel read from its row; a row whose options cannot be read is logged and skipped, so the
// other channels are still found.
std::optional<models::DataChannel> ReadChannel(const db::Row& row) {
  models::JsonIssues issues;
  auto c = models::DataChannelFromRow(row, &issues);
  if (!c) {
    Logger().WithError(c.error()).Error("skip data channel with unreadable options");
    return std::nullopt;
  }
  // These issues are milder than the failure above: each is logged as a warning and the channel is
  // still returned.
  for (const auto& i : issues) Logger().WithField("channel", c->ID).Warn("data channel options: {}", i);
  return std::move(*c);
}

std::vector<models::DataChannel> ReadChannels(const db::Rows& rows) {
  std::vector<models::DataChannel> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto c = ReadChannel(r)) out.push_back(std::move(*c));
  }
  return out;
}

// A failure gives an empty list, which the caller cannot tell from a table without matches. The
// word in `what` only completes the log message, as in "find all data channels".
std::vector<models::DataChannel> List(std::string_view what, const std::string& sql, const db::Args& args) {
  auto h = models::Handle();
  if (!h) return {};
  auto rows = (*h)->Query(sql, args);
  if (!rows) {
    Logger().WithError(rows.error()).Error("{} data channels", what);
    return {};
  }
  return ReadChannels(*rows);
}

// A plain insert; UpsertByName adds the conflict and update columns to it.
db::InsertSpec ChannelInsert() {
  db::InsertSpec spec;
  spec.table = std::string(models::kDataChannelTable);
  for (auto col : models::kDataChannelColumns) spec.columns.emplace_back(col);
  return spec;
}

Result<> InsertChannels(db::Executor& ex, const db::InsertSpec& spec, const std::vector<models::DataChannel>& channels,
                        size_t batch_rows) {
  std::vector<std::vector<Value>> rows;
  rows.reserve(channels.size());
  // Every channel is converted before the first statement runs, so one that cannot be converted
  // stops the call with nothing written.
  for (const auto& c : channels) {
    auto values = models::DataChannelColumnValues(c);
    if (!values) return Fail(values.error());
    rows.push_back(std::move(*values));
  }
  auto r = db::InsertRows(ex, spec, rows, batch_rows);
  if (!r) return Fail(r.error());
  return {};
}

// Whether another channel than `id` (any, when it is empty) bears the name.
Result<bool> NameTaken(db::Executor& ex, std::string_view id, std::string_view name) {
  // Create passes an empty id because its row is not stored yet. Update passes the channel's own
  // ID, so that keeping its name does not count as a conflict.
  Result<int64_t> n = id.empty()
                          ? ex.QueryInt("SELECT COUNT(*) FROM `data_channels` WHERE `name` = ?", {std::string(name)})
                          : ex.QueryInt("SELECT COUNT(*) FROM `data_channels` WHERE `id` <> ? AND `name` = ?",
                                        {std::string(id), std::string(name)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

// The code lets callers recognise this case without comparing the message text.
Result<> NameConflict() { return Fail(Error("name conflict").WithCode(std::string(kErrChannelNameInUse))); }

}  // namespace

// An ID that matches no row is still a success, since the number of affected rows is not looked
// at.
Result<> DatachannelService::SetDisabled(std::string_view id, bool disabled) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec("UPDATE `data_channels` SET `disabled` = ?, `updated_at` = ? WHERE `id` = ?",
                      {disabled, Time::Now(), std::string(id)});
  if (!r) return Fail(r.error());
  return {};
}

// The two times differ in meaning: `at` is the caller's time of the state change, while updated_at
// is the moment of this write.
Result<> DatachannelService::UpdateState(std::string_view id, bool running, bool connected, const Time& at) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto r = (*h)->Exec(
      "UPDATE `data_channels` SET `running` = ?, `connected` = ?, `state_change_time` = ?, `updated_at` = ? "
      "WHERE `id` = ?",
      {running, connected, at, Time::Now(), std::string(id)});
  if (!r) return Fail(r.error());
  return {};
}

std::vector<models::DataChannel> DatachannelService::FindAll() const {
  return List("find all", SelectChannels() + " ORDER BY `name`", {});
}

std::vector<models::DataChannel> DatachannelService::Query(const models::QueryRequest& req) const {
  // The handle is needed here only for its dialect, which decides the form of the limit clause;
  // List fetches it again to run the query.
  auto h = models::Handle();
  if (!h) return {};
  std::string sql = SelectChannels();
  db::Args args;
  if (!req.Search.empty()) {
    sql += " WHERE `id` = ? OR `name` LIKE ?";
    // The search matches a whole ID or the start of a name: "pump" binds "pump" and "pump%". The
    // arguments must stay in the order of the placeholders.
    args = {req.Search, req.Search + "%"};
  }
  sql += " ORDER BY `name`" + db::LimitClause((*h)->dialect(), req.Limit, req.Offset);
  return List("query", sql, args);
}

// A failed query, a missing row and a row that cannot be read all give nullopt; the log tells the
// first and last apart.
std::optional<models::DataChannel> DatachannelService::FindByID(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return std::nullopt;
  auto row = (*h)->QueryRow(SelectChannels() + " WHERE `id` = ? LIMIT 1", {std::string(id)});
  if (!row) {
    Logger().WithError(row.error()).Error("find data channel");
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return ReadChannel(**row);
}

// An error reads as "not in use", so false is no guarantee. Create and Update make their own check
// inside their transactions.
bool DatachannelService::IsNameInUsed(std::string_view id, std::string_view name) const {
  auto h = models::Handle();
  if (!h) return false;
  auto taken = NameTaken(**h, id, name);
  if (!taken) {
    Logger().WithError(taken.error()).Error("count data channels by name");
    return false;
  }
  return *taken;
}

Result<> DatachannelService::Create(models::DataChannel& c) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // The caller's channel is replaced only after the transaction succeeds, so on failure c keeps
  // its old ID and times.
  models::DataChannel row = c;
  row.ID = random::XID();
  const Time now = Time::Now();
  // A creation time that is already set is kept, while the update time is set to now in any case.
  if (row.CreatedAt.IsZero()) row.CreatedAt = now;
  row.UpdatedAt = now;
  auto r = (*h)->Transaction([&](db::Executor& tx) -> Result<> {
    auto taken = NameTaken(tx, "", row.Name);
    if (!taken) return Fail(taken.error());
    if (*taken) return NameConflict();
    return InsertChannels(tx, ChannelInsert(), {row}, 1);
  });
  if (!r) return r;
  c = std::move(row);
  return {};
}

Result<> DatachannelService::Update(const models::DataChannel& c) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // Converted before the transaction begins, so options that cannot be written fail without
  // touching the database. With no options the Value stays default-constructed.
  Value options;
  if (c.Options) {
    auto text = c.Options->Value();
    if (!text) return Fail(text.error());
    options = std::move(*text);
  }
  return (*h)->Transaction([&](db::Executor& tx) -> Result<> {
    auto taken = NameTaken(tx, c.ID, c.Name);
    if (!taken) return Fail(taken.error());
    if (*taken) return NameConflict();
    // Writes only the edited settings: the running state, the disabled flag and the group have
    // their own methods and are left alone here. An unknown ID changes nothing and is no error.
    auto r = tx.Exec(
        "UPDATE `data_channels` SET `name` = ?, `protocol` = ?, `simulate` = ?, `options` = ?, `updated_at` = ? "
        "WHERE `id` = ?",
        {c.Name, c.Protocol, c.Simulate, options, Time::Now(), c.ID});
    if (!r) return Fail(r.error());
    return {};
  });
}

Result<> DatachannelService::Delete(std::string_view id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return (*h)->Transaction([&](db::Executor& tx) -> Result<> {
    // The channel's points go first and on the same tx; if that fails, the channel row is not
    // deleted.
    if (auto r = DevicePointsService{}.DeleteByChannel(tx, id); !r) return r;
    if (auto r = tx.Exec("DELETE FROM `data_channels` WHERE `id` = ?", {std::string(id)}); !r) return Fail(r.error());
    return {};
  });
}

Result<> DatachannelService::SetGroup(std::string_view id, std::string_view group_id) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  // An empty group_id takes the channel out of its group by storing a default Value in place of an
  // empty string, since DetachGroup marks "no group" with NULL. updated_at is not touched.
  Value g = group_id.empty() ? Value() : Value(std::string(group_id));
  auto r = (*h)->Exec("UPDATE `data_channels` SET `group_id` = ? WHERE `id` = ?", {g, std::string(id)});
  if (!r) return Fail(r.error());
  return {};
}

// Takes an executor so that deleting a group can detach its channels within its own transaction.
Result<> DatachannelService::DetachGroup(db::Executor& ex, std::string_view group_id) const {
  auto r = ex.Exec("UPDATE `data_channels` SET `group_id` = NULL WHERE `group_id` = ?", {std::string(group_id)});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<ChannelState>> DatachannelService::States() const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query(
      "SELECT `id`, `running`, `connected`, `state_change_time`, `disabled` FROM `data_channels` ORDER BY `name`");
  if (!rows) return Fail(rows.error());
  std::vector<ChannelState> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // Values are read by column name, so the SELECT order does not matter, but the order in these
    // braces must follow the fields of ChannelState, where disabled comes before the time.
    out.push_back(ChannelState{r.Text("id"), r.Bool("running"), r.Bool("connected"), r.Bool("disabled"),
                               r.OptTime("state_change_time")});
  }
  return out;
}

Result<> DatachannelService::UpsertByName(const std::vector<models::DataChannel>& channels) const {
  // Also keeps the batch size below, which is the number of channels, from being 0.
  if (channels.empty()) return {};
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  db::InsertSpec spec = ChannelInsert();
  for (const auto& col : spec.columns) {
    // On a name conflict the stored row keeps its ID and creation time, so references to that ID
    // stay valid. The ID in the caller's channel may then differ from the stored one, which
    // IDsByName returns. For a new name the given ID is stored, so callers must set it.
    if (col != "id" && col != "created_at") spec.update_columns.push_back(col);
  }
  spec.conflict_columns = {"name"};
  return InsertChannels(**h, spec, channels, channels.size());
}

Result<std::map<std::string, std::string>> DatachannelService::IDsByName() const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  auto rows = (*h)->Query("SELECT `id`, `name` FROM `data_channels`");
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::string> out;
  // emplace keeps the first entry if a name were to occur twice.
  for (const auto& r : *rows) out.emplace(r.Text("name"), r.Text("id"));
  return out;
}

Result<std::vector<ChannelWithGroup>> DatachannelService::FindWithGroupName(std::string_view name_part) const {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  std::string sql = "SELECT ";
  for (auto col : models::kDataChannelColumns) {
    // The prefix is needed because both tables have `id` and `name`. The trailing comma is fine,
    // as group_name always follows.
    sql += "`t`.`";
    sql += col;
    sql += "`, ";
  }
  // The left join keeps channels without a group. The alias stops the group's name from clashing
  // with the channel's own `name` when the row is read.
  sql += "`g`.`name` AS `group_name` FROM `data_channels` `t` "
         "LEFT JOIN `data_channel_groups` `g` ON `g`.`id` = `t`.`group_id`";
  db::Args args;
  if (!name_part.empty()) {
    // The clause brings its SQL and its arguments together, and both must be used. An empty
    // name_part adds no condition and so returns every channel, in no set order.
    auto clause = models::ClauseExprForContain(**h, "t.name", name_part);
    if (!clause) return Fail(clause.error());
    sql += " WHERE " + clause->Sql;
    args = clause->Args;
  }
  auto rows = (*h)->Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<ChannelWithGroup> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    models::JsonIssues issues;
    auto c = models::DataChannelFromRow(r, &issues);
    if (!c) return Fail(c.error());
    out.push_back(ChannelWithGroup{std::move(*c), r.Text("group_name")});
  }
  return out;
}

// Describes the query without running it; the one argument fills the placeholder in `where`,
// leaving out disabled channels.
db::PagedQuery DatachannelService::EnabledInPages() const {
  db::PagedQuery q;
  q.table = std::string(models::kDataChannelTable);
  q.columns.assign(models::kDataChannelColumns.begin(), models::kDataChannelColumns.end());
  q.key = {"id"};
  q.where = "`disabled` = ?";
  q.args = {false};
  return q;
}

// Leaves the device points alone, unlike Delete, so the caller has to deal with them.
Result<> DatachannelService::DeleteAll(db::Executor& ex) const {
  if (auto r = ex.Exec("DELETE FROM `data_channels`"); !r) return Fail(r.error());
  return {};
}

// IDs and times are stored as given, without the name check that Create makes.
Result<> DatachannelService::InsertAll(db::Executor& ex, const std::vector<models::DataChannel>& channels,
                                       size_t batch_rows) const {
  return InsertChannels(ex, ChannelInsert(), channels, batch_rows);
}

}  // namespace corvane::service
