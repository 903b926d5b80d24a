// MySQL data source names in the Go driver's form:
//   [user[:password]@][net[(address)]]/dbname[?param1=value1&...&paramN=valueN]
// e.g. "root:secret@(127.0.0.1:3306)/", "u:p@tcp(db:3306)/iot?charset=utf8&parseTime=True&loc=Local",
// "u:p@unix(/run/mysqld/mysqld.sock)/iot".
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::db {

struct MySQLDsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string address;      // "host:port" or a socket path
  std::string database;
  std::map<std::string, std::string> params;  // decoded values, in key order

  std::string host() const;  // tcp: host without brackets
  unsigned port() const;     // tcp: port (3306 when not given)

  // Settings taken from the parameters, with defaults.
  std::string charset() const;                        // "charset", default "utf8"
  bool utc() const;                                   // "loc=UTC"; else times are local
  std::chrono::milliseconds connect_timeout() const;  // "timeout", default 10 s
  std::chrono::milliseconds read_timeout() const;     // "readTimeout", default 60 s
  std::chrono::milliseconds write_timeout() const;    // "writeTimeout", default 60 s
  std::string tls() const;                            // "tls": "", "true", "skip-verify", "false"
  std::string collation() const;                      // "collation": set on every connection; "" none
  unsigned long max_allowed_packet() const;           // "maxAllowedPacket" bytes; 0: the client's default

  // The DSN text again; Redacted() shows the password as "****".
  std::string Format() const;
  std::string Redacted() const;
};

// Parses the text; the address defaults to 127.0.0.1:3306 and a port-less host gets ":3306".
// Parameter values are percent-decoded; durations use Go's form ("5s", "1m30s", "500ms").
Result<MySQLDsn> ParseMySQLDsn(std::string_view text);

// A Go-style duration ("300ms", "1.5s", "2m", "1h30m").
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace corvane::db
