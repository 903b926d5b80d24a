// The option record of external SQL database channels (key "databaseChannel") and its sheet
// "Database".
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/option_fields.h"

namespace corvane::driver::database {

// Every member is written except "schema" when empty; "params" is null when absent. The password
// is a secret (sent back empty); the sheet keeps it. The sheet does not carry Params.
struct DatabaseChannel {
  std::string Driver;  // "type": mysql, mssql, oracle, postgres, clickhouse
  std::string Host;
  uint16_t Port = 0;
  std::string Schema;
  std::string Database;
  std::string Table;
  std::string Username;
  std::string Password;
  std::optional<std::map<std::string, std::string>> Params;
  std::string TimestampColumnName;
  std::string DeviceColumnName;
  int64_t Interval = 0;  // seconds

  static constexpr std::string_view kKey = "databaseChannel";
  static constexpr int kOrder = 16;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    using models::Key;
    v(Key("type"), r.Driver);
    v(Key("host"), r.Host);
    v(Key("port"), r.Port);
    v(Key("schema").OmitEmpty(), r.Schema);
    v(Key("database"), r.Database);
    v(Key("table"), r.Table);
    v(Key("username"), r.Username);
    v(Key("password").Secret(), r.Password);
    v(Key("params"), r.Params);
    v(Key("timestampColumnName"), r.TimestampColumnName);
    v(Key("deviceColumnName"), r.DeviceColumnName);
    v(Key("interval"), r.Interval);
  }

  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      using models::Col;
      v(Col("数据库类型").Sample("mysql").Req(), r.Driver);
      v(Col("主机地址").Sample("localhost").Req(), r.Host);
      v(Col("端口").Sample(3306).Req(), r.Port);
      v(Col("用户名").Sample("root").Req(), r.Username);
      v(Col("密码").Sample("password").Req(), r.Password);
      v(Col("Schema").Req(), r.Schema);
      v(Col("数据库名").Req(), r.Database);
      v(Col("表名").Req(), r.Table);
      v(Col("设备字段名").Req(), r.DeviceColumnName);
      v(Col("时间戳字段名").Req(), r.TimestampColumnName);
      v(Col("扫描周期(s)").Sample(60).Gt(0).Required(), r.Interval);
    }
  };
  Result<> Import(const common::Row& row, const common::ExcelRowReader& h) {
    return models::ImportRow<Sheet>(*this, row, h);
  }
  models::Cells Export(models::Cells row) const { return models::ExportRow<Sheet>(*this, std::move(row)); }

  friend bool operator==(const DatabaseChannel&, const DatabaseChannel&) = default;
};

}  // namespace corvane::driver::database
