// The history-storage settings, field for field the TSDB table of the configuration.
#pragma once
#include <string>

namespace corvane::tsdb::common {

struct Settings {
  bool ReadOnly = false;
  bool Enabled = false;
  std::string Type;  // "InfluxDB", "InfluxDB2" or "IoTDB" (compared exactly)
  std::string Address;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string Token;
  int Retention = 0;  // days
};

}  // namespace corvane::tsdb::common
