// Table definitions written once for both engines, with the column type map of the store:
//
//   type        MySQL              SQLite
//   Text(n)     varchar(n)         text
//   LongText    longtext           text
//   KeyText     varchar(191)       text
//   Text64K     text               text
//   Bool        boolean            numeric
//   Int         bigint             integer
//   Float       double             real
//   Time        datetime(3) NULL   datetime
//   Json        json               json
//
// Foreign keys are created on MySQL only.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"

namespace corvane::db {

enum class ColType { Text, LongText, KeyText, Text64K, Bool, Int, Float, Time, Json };

struct Column {
  std::string name;
  ColType type = ColType::LongText;
  int size = 0;            // Text(n)
  bool not_null = false;
  std::string default_sql{};  // literal default ("0"), empty for none
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKey {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column;
  std::string on_update;  // "CASCADE", ... ; empty for the engine's default
  std::string on_delete;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key{};
  std::vector<Index> indexes{};
  std::vector<ForeignKey> foreign_keys{};  // MySQL only
};

// The declared type of a column on an engine ("varchar(50)", "datetime(3) NULL", "text", ...).
std::string ColumnType(Dialect d, const Column& c);

// CREATE TABLE statement (with its primary key and, on MySQL, its foreign keys); the indexes
// are separate statements (CreateIndexSql).
Result<std::string> CreateTableSql(Dialect d, const Table& t);
Result<std::string> CreateIndexSql(const Table& t, const Index& ix);

Result<bool> HasTable(Executor& ex, std::string_view table);
Result<std::vector<std::string>> TableColumns(Executor& ex, std::string_view table);
Result<std::vector<std::string>> TableIndexes(Executor& ex, std::string_view table);

// Creates the table when it is missing; otherwise completes it: missing columns, indexes and
// (MySQL) foreign keys are added. Existing columns are never changed or removed.
Result<> Migrate(Executor& ex, const Table& t);

}  // namespace corvane::db
