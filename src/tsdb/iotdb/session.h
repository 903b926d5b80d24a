// A session with Apache IoTDB over its REST interface (v2): statements, queries and record inserts,
// sent to the first node of the list that answers; a request that finds its node gone opens the
// session again (on the next node) and is repeated once.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/value.h"

namespace corvane::tsdb::iotdb {

// IoTDB's data type names.
inline constexpr std::string_view kBoolean = "BOOLEAN";
inline constexpr std::string_view kInt32 = "INT32";
inline constexpr std::string_view kInt64 = "INT64";
inline constexpr std::string_view kDouble = "DOUBLE";
inline constexpr std::string_view kText = "TEXT";

// One record of an insert: a device path, its measurements with their types and values, a time in
// milliseconds.
struct InsertRecord {
  std::string Device;
  std::vector<std::string> Measurements;
  std::vector<std::string_view> Types;
  std::vector<Value> Values;
  int64_t Timestamp = 0;
};

// A query result: column names, the rows' times in milliseconds (empty for results without time)
// and the values column by column.
struct DataSet {
  std::vector<std::string> Columns;
  std::vector<int64_t> Timestamps;
  std::vector<std::vector<Value>> Values;  // Values[column][row]

  size_t Rows() const;
  // Index of the column with that name, or of one whose name ends in "." + name; -1 when none.
  int Column(std::string_view name) const;
  const Value* At(int column, size_t row) const;
};

// The JSON body of an insert, in IoTDB's REST form.
std::string InsertRecordsBody(const std::vector<InsertRecord>& records);

class Session {
 public:
  // nodes: "host:port" entries ("http://" is put in front unless a scheme is given).
  Session(std::vector<std::string> nodes, std::string username, std::string password,
          std::chrono::milliseconds open_timeout, size_t max_response);

  // Finds the first node that answers the ping; the session's open error otherwise.
  Result<> Open();
  void Close();
  bool IsOpen() const;
  const std::vector<std::string>& Nodes() const { return nodes_; }

  Result<> ExecuteNonQuery(std::string_view sql, std::chrono::milliseconds timeout);
  Result<DataSet> ExecuteQuery(std::string_view sql, std::chrono::milliseconds timeout);
  // `unanswered` (when given) tells whether no node answered, so the same records may be sent again.
  Result<> InsertRecords(const std::vector<InsertRecord>& records, std::chrono::milliseconds timeout,
                         bool* unanswered = nullptr);

 private:
  // Sends a JSON body to the current node; on a transport failure opens again and repeats once.
  Result<OrderedJson> Post(std::string_view path, const std::string& body, std::chrono::milliseconds timeout,
                           bool* unanswered = nullptr);
  Result<OrderedJson> PostTo(const std::string& base, std::string_view path, const std::string& body,
                             std::chrono::milliseconds timeout, bool& transport_failed) const;
  Result<> OpenFrom(size_t first);

  const std::vector<std::string> nodes_;  // base URLs
  const std::string user_;
  const std::string password_;
  const std::chrono::milliseconds open_timeout_;
  const size_t max_response_;

  mutable std::mutex mu_;
  bool open_ = false;
  size_t current_ = 0;
};

}  // namespace corvane::tsdb::iotdb
