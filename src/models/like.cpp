/*
 * Builds LIKE conditions with bound values. For a contains search the text is escaped, wrapped in
 * wildcards and given to a LikeEscape, whose Build makes the SQL.
 */
#include "models/like.h"

namespace corvane::models {

namespace {

// The arguments must follow the order of the question marks: pattern first, then the escape text.
// Fails when the column name cannot be quoted.
Result<Clause> BuildLike(const LikeEscape& l, bool negate) {
  auto col = db::QuoteQualified(l.Column);
  if (!col) return Fail(col.error());
  Clause c;
  c.Sql = *col + (negate ? " NOT LIKE ?" : " LIKE ?");
  c.Args.emplace_back(l.Value);
  if (!l.Escape.empty()) {
    c.Sql += " ESCAPE ?";
    c.Args.emplace_back(l.Escape);
  }
  return c;
}

}  // namespace

Result<Clause> LikeEscape::Build() const { return BuildLike(*this, false); }
Result<Clause> LikeEscape::NegationBuild() const { return BuildLike(*this, true); }

std::string QuoteForLikeEscape(std::string_view text, char escape) { return db::EscapeLike(text, escape); }

std::string QuoteForContain(std::string_view text) {
  // Appended, not "%" + text: g++ 12 warns falsely (-Wrestrict) on a literal prefix.
  std::string out(1, '%');
  // Only the text is escaped, so the outer signs stay wildcards: a_b becomes %a\_b%.
  out += QuoteForLikeEscape(text, '\\');
  out += '%';
  return out;
}

Result<Clause> ClauseExprForContain(db::Dialect dialect, std::string_view column, std::string_view text) {
  LikeEscape l{std::string(column), QuoteForContain(text), ""};
  // SQLite has no default escape character, so it must be named.
  if (dialect == db::Dialect::SQLite) l.Escape.assign(1, '\\');
  return l.Build();
}

Result<Clause> ClauseExprForContain(const db::Executor& handle, std::string_view column, std::string_view text) {
  return ClauseExprForContain(handle.dialect(), column, text);
}

}  // namespace corvane::models
