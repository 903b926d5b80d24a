// Reading a table in pages along a unique key.
#include <fmt/format.h>

#include "db/db.h"

namespace corvane::db {

// Pages by key, not by offset: each call asks for rows after the last key read, so rows inserted
// or deleted earlier in the order do not shift later pages. Cursor state changes only after the
// query succeeds, so a failed call can be repeated.
Result<> PagedCursor::Fetch() {
  if (q_.key.empty() || q_.key.size() > 2) return Fail("paged query: one or two key columns expected");
  std::string sql = "SELECT ";
  for (size_t i = 0; i < q_.columns.size(); ++i) {
    auto c = QuoteIdent(q_.columns[i]);
    if (!c) return Fail(c.error());
    if (i) sql += ',';
    sql += *c;
  }
  auto table = QuoteIdent(q_.table);
  if (!table) return Fail(table.error());
  sql += " FROM " + *table;
  std::vector<std::string> keys;
  for (const auto& k : q_.key) {
    auto c = QuoteIdent(k);
    if (!c) return Fail(c.error());
    keys.push_back(*c);
  }
  std::vector<std::string> conds;
  Args args;
  if (!q_.where.empty()) {
    // The parentheses keep an OR inside the caller's condition from bypassing the key condition
    // joined with AND. Its arguments go first because its placeholders do.
    conds.push_back("(" + q_.where + ")");
    args = q_.args;
  }
  if (started_) {
    if (keys.size() == 1) {
      conds.push_back(keys[0] + " > ?");
      args.emplace_back(last_key_[0]);
    } else {
      // After the key (5, 9) this selects first > 5, or first = 5 and second > 9.
      conds.push_back(fmt::format("({0} > ? OR ({0} = ? AND {1} > ?))", keys[0], keys[1]));
      args.emplace_back(last_key_[0]);
      args.emplace_back(last_key_[0]);
      args.emplace_back(last_key_[1]);
    }
  }
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += " ORDER BY ";
  for (size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + keys[i];
  const size_t page = q_.page_rows == 0 ? 500 : q_.page_rows;
  sql += LimitClause(ex_.dialect(), static_cast<int64_t>(page), 0);
  auto rows = ex_.Query(sql, args);
  if (!rows) return Fail(rows.error());
  page_ = std::move(*rows);
  pos_ = 0;
  started_ = true;
  last_page_ = page_.size() < page;
  if (!page_.empty()) {
    const auto& last = page_[page_.size() - 1];
    last_key_.clear();
    // The key is read back from the row, so the key columns must be among the selected columns.
    for (const auto& k : q_.key) last_key_.push_back(last.Text(k));
  }
  return {};
}

Result<std::optional<Row>> PagedCursor::Next() {
  if (pos_ >= page_.size()) {
    // With pages of 500, 1200 rows end on the short third page; 1000 rows need a third, empty
    // fetch.
    if (started_ && last_page_) return std::optional<Row>();
    if (auto r = Fetch(); !r) return Fail(r.error());
    if (page_.empty()) {
      last_page_ = true;
      return std::optional<Row>();
    }
  }
  return std::optional<Row>(page_[pos_++]);
}

}  // namespace corvane::db
