/*
 * Turns a table definition into SQL for MySQL or SQLite and brings a database up to it. Migrate
 * drives the rest: it asks HasTable first, then either runs the CREATE statements or reads the
 * catalog and adds what is absent by name. The text builders touch no database and pass the first
 * QuoteIdent error up, so a bad name stops the run before its statement is sent. Nothing is kept
 * between calls; the database is the only record of progress, so after a failed run Migrate can be
 * called again to add what is still absent.
 */
#include "db/schema.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace corvane::db {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
// Compares without regard to ASCII case, so a column stored as "UserId" counts as present when the
// definition says "userid" and is not added twice.
bool Contains(const std::vector<std::string>& names, std::string_view n) {
  auto l = Lower(n);
  return std::any_of(names.begin(), names.end(), [&](const std::string& x) { return Lower(x) == l; });
}
// An empty list gives an empty string, not an error, which is why CreateTableSql tests the primary
// key for emptiness before calling.
Result<std::string> QuoteList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    auto q = QuoteIdent(names[i]);
    if (!q) return q;
    if (i) out += ',';
    out += *q;
  }
  return out;
}
}  // namespace

std::string ColumnType(Dialect d, const Column& c) {
  const bool my = d == Dialect::MySQL;
  switch (c.type) {
    // A size of zero or less falls back to 255. SQLite drops the size altogether, so there it puts
    // no limit on the text.
    case ColType::Text: return my ? fmt::format("varchar({})", c.size > 0 ? c.size : 255) : "text";
    case ColType::LongText: return my ? "longtext" : "text";
    case ColType::KeyText: return my ? "varchar(191)" : "text";
    case ColType::Text64K: return "text";
    case ColType::Bool: return my ? "boolean" : "numeric";
    case ColType::Int: return my ? "bigint" : "integer";
    case ColType::Float: return my ? "double" : "real";
    case ColType::Time: return my ? "datetime(3) NULL" : "datetime";
    case ColType::Json: return "json";
  }
  return "text";
}

namespace {
Result<std::string> ColumnDef(Dialect d, const Column& c) {
  auto q = QuoteIdent(c.name);
  if (!q) return q;
  std::string def = *q + " " + ColumnType(d, c);
  if (c.not_null) def += " NOT NULL";
  // The default is pasted in as SQL text, so a string default must bring its own quotes, as in
  // 'new'.
  if (!c.default_sql.empty()) def += " DEFAULT " + c.default_sql;
  return def;
}

Result<std::string> ForeignKeyDef(const ForeignKey& fk) {
  auto name = QuoteIdent(fk.name);
  auto col = QuoteIdent(fk.column);
  auto ref = QuoteIdent(fk.ref_table);
  auto refcol = QuoteIdent(fk.ref_column);
  if (!name) return name;
  if (!col) return col;
  if (!ref) return ref;
  if (!refcol) return refcol;
  std::string def = fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})", *name, *col, *ref, *refcol);
  // The actions are keywords and cannot be quoted as identifiers, so they enter the statement
  // exactly as the definition gives them.
  if (!fk.on_delete.empty()) def += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty()) def += " ON UPDATE " + fk.on_update;
  return def;
}
}  // namespace

Result<std::string> CreateTableSql(Dialect d, const Table& t) {
  auto name = QuoteIdent(t.name);
  if (!name) return name;
  std::vector<std::string> parts;
  for (const auto& c : t.columns) {
    auto def = ColumnDef(d, c);
    if (!def) return def;
    parts.push_back(std::move(*def));
  }
  if (!t.primary_key.empty()) {
    auto pk = QuoteList(t.primary_key);
    if (!pk) return pk;
    parts.push_back("PRIMARY KEY (" + *pk + ")");
  }
  // The key columns are declared above, in the same statement. The referenced table has to exist
  // already under MySQL's usual foreign key checks, so the order in which tables are created
  // matters.
  if (d == Dialect::MySQL) {
    for (const auto& fk : t.foreign_keys) {
      auto def = ForeignKeyDef(fk);
      if (!def) return def;
      parts.push_back(std::move(*def));
    }
  }
  std::string sql = "CREATE TABLE " + *name + " (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) sql += ',';
    sql += parts[i];
  }
  sql += ")";
  return sql;
}

Result<std::string> CreateIndexSql(const Table& t, const Index& ix) {
  auto name = QuoteIdent(ix.name);
  auto table = QuoteIdent(t.name);
  auto cols = QuoteList(ix.columns);
  if (!name) return name;
  if (!table) return table;
  if (!cols) return cols;
  return fmt::format("CREATE {}INDEX {} ON {} ({})", ix.unique ? "UNIQUE " : "", *name, *table, *cols);
}

// Looks only in the current MySQL schema, so a table of the same name in another database does not
// count. Views are left out on both engines.
Result<bool> HasTable(Executor& ex, std::string_view table) {
  Result<int64_t> n = ex.dialect() == Dialect::MySQL
                          ? ex.QueryInt("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                        "AND TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
                                        {std::string(table)})
                          : ex.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                        {std::string(table)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

namespace {
Result<std::vector<std::string>> Names(Executor& ex, std::string_view sql, std::string_view table) {
  auto rows = ex.Query(sql, {std::string(table)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  // Takes the first column under whatever label the engine returned, so the lookup does not depend
  // on how the server spells the catalog column.
  for (const auto& r : *rows) out.push_back(r.Text(r.columns().empty() ? "" : r.columns()[0]));
  return out;
}
}  // namespace

Result<std::vector<std::string>> TableColumns(Executor& ex, std::string_view table) {
  if (ex.dialect() == Dialect::MySQL)
    return Names(ex, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                 table);
  return Names(ex, "SELECT name FROM pragma_table_info(?)", table);
}

Result<std::vector<std::string>> TableIndexes(Executor& ex, std::string_view table) {
  if (ex.dialect() == Dialect::MySQL)
    return Names(ex, "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                     "AND TABLE_NAME = ?",
                 table);
  return Names(ex, "SELECT name FROM pragma_index_list(?)", table);
}

namespace {
// These catalog views exist on MySQL only; Migrate checks the dialect before calling.
Result<std::vector<std::string>> ForeignKeys(Executor& ex, std::string_view table) {
  return Names(ex,
               "SELECT CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
               "AND TABLE_NAME = ? AND CONSTRAINT_TYPE = 'FOREIGN KEY'",
               table);
}
}  // namespace

Result<> Migrate(Executor& ex, const Table& t) {
  const Dialect d = ex.dialect();
  auto has = HasTable(ex, t.name);
  if (!has) return Fail(has.error());
  auto table = QuoteIdent(t.name);
  if (!table) return Fail(table.error());
  if (!*has) {
    auto sql = CreateTableSql(d, t);
    if (!sql) return Fail(sql.error());
    if (auto r = ex.Exec(*sql); !r) return Fail(r.error());
    // Indexes are separate statements and need the table. If one fails, the table stays unless the
    // caller rolls back, and the next run adds the index through the branch for existing tables.
    for (const auto& ix : t.indexes) {
      auto is = CreateIndexSql(t, ix);
      if (!is) return Fail(is.error());
      if (auto r = ex.Exec(*is); !r) return Fail(r.error());
    }
    return {};
  }
  // Complete an existing table.
  auto cols = TableColumns(ex, t.name);
  if (!cols) return Fail(cols.error());
  for (const auto& c : t.columns) {
    // Only the name is compared. A column whose type, size or default differs from the definition
    // is left as it is.
    if (Contains(*cols, c.name)) continue;
    // Works on a copy so the filled-in default never reaches the caller's definition. A NOT NULL
    // Int without a default becomes DEFAULT 0 here, a KeyText DEFAULT ''.
    Column add = c;
    // SQLite cannot add a NOT NULL column without a default.
    if (d == Dialect::SQLite && add.not_null && add.default_sql.empty())
      add.default_sql = (add.type == ColType::Int || add.type == ColType::Float || add.type == ColType::Bool) ? "0" : "''";
    auto def = ColumnDef(d, add);
    if (!def) return Fail(def.error());
    if (auto r = ex.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", *table, *def)); !r) return Fail(r.error());
  }
  // Runs after the columns, because a new index may cover a column that was added just above.
  auto idx = TableIndexes(ex, t.name);
  if (!idx) return Fail(idx.error());
  for (const auto& ix : t.indexes) {
    if (Contains(*idx, ix.name)) continue;
    auto is = CreateIndexSql(t, ix);
    if (!is) return Fail(is.error());
    if (auto r = ex.Exec(*is); !r) return Fail(r.error());
  }
  if (d == Dialect::MySQL && !t.foreign_keys.empty()) {
    auto fks = ForeignKeys(ex, t.name);
    if (!fks) return Fail(fks.error());
    for (const auto& fk : t.foreign_keys) {
      if (Contains(*fks, fk.name)) continue;
      auto def = ForeignKeyDef(fk);
      if (!def) return Fail(def.error());
      if (auto r = ex.Exec(fmt::format("ALTER TABLE {} ADD {}", *table, *def)); !r) return Fail(r.error());
    }
  }
  return {};
}

}  // namespace corvane::db
