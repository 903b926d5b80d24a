// The handles of each database kind (internal to corvane_database).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "database/database.h"

namespace corvane::database::detail {

using Clock = std::chrono::steady_clock;

// "<q>schema<q>.<q>name<q>" or "<q>name<q>" (open and close quote; the name is a PlainTableName).
std::string QuoteParts(std::string_view table, char open, char close);
// The text with its trailing blanks and line ends removed.
std::string Trimmed(std::string s);
// An Error with code kErrTimeout.
Error Timeout(std::string what);

// libpq's parse of a connection URL: its error text when it does not parse.
Result<> CheckPostgresURL(const std::string& url);
std::shared_ptr<Handle> NewPostgresHandle(std::string url);
std::shared_ptr<Handle> NewODBCHandle(std::string conn_string);
std::shared_ptr<Handle> NewClickHouseHandle(std::string url, std::string user, std::string password);

// Decoders of what servers send (exposed for the fuzz test).
// The rows of a ClickHouse FORMAT JSON answer, typed by its "meta"; an error for anything else.
Result<db::Rows> ReadClickHouseAnswer(std::string_view answer);
// A PostgreSQL text cell of the column type oid (text when it does not read as that type).
Value PostgresCell(unsigned oid, std::string_view text);

}  // namespace corvane::database::detail
