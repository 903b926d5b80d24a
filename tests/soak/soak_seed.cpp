// Writes the soak's configuration database: Modbus TCP channels polling one fast local server
// (point i of every channel reads holding register i as uint16) and simulator channels.
//
//   soak_seed WORKDIR MODBUS_PORT MODBUS_CHANNELS SIM_CHANNELS POINTS_PER_CHANNEL INTERVAL_MS ADMIN_PASSWORD
//
// Device IDs are "mb<c>" and "sim<c>", point IDs "p<i>"; the soak knows every source value from them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "driver/modbus/options.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "models/models.h"
#include "service/store.h"

using namespace corvane;

namespace {

bool Insert(db::Executor& ex, std::string_view table, auto columns, std::vector<std::vector<Value>> rows) {
  db::InsertSpec spec;
  spec.table = table;
  spec.columns.assign(columns.begin(), columns.end());
  auto r = db::InsertRows(ex, spec, std::move(rows));
  if (!r) std::fprintf(stderr, "soak_seed: insert into %.*s: %s\n", int(table.size()), table.data(), r.error().What().c_str());
  return bool(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: soak_seed WORKDIR MODBUS_PORT MODBUS_CHANNELS SIM_CHANNELS POINTS INTERVAL_MS ADMIN_PASSWORD\n");
    return 2;
  }
  const std::filesystem::path wd = argv[1];
  const int port = std::atoi(argv[2]), modbus = std::atoi(argv[3]), sims = std::atoi(argv[4]);
  const int points = std::atoi(argv[5]), interval = std::atoi(argv[6]);
  std::filesystem::create_directories(wd / "db");
  service::StartOptions o;
  o.DatabaseType = "SQLite";
  o.DataDir = (wd / "db").string();
  o.DefaultAdminPassword = argv[7];
  if (auto r = service::Start(o); !r) {
    std::fprintf(stderr, "soak_seed: %s\n", r.error().What().c_str());
    return 1;
  }
  auto db = models::DB();
  bool ok = true;
  for (int c = 0; c < modbus + sims && ok; ++c) {
    const bool sim = c >= modbus;
    models::DataChannel ch;
    ch.ID = (sim ? "soak-sim-" : "soak-mb-") + std::to_string(c);
    ch.Name = ch.ID;
    ch.Protocol = sim ? "Simulator" : "Modbus TCP";
    ch.Simulate = sim;
    ch.Options.emplace();
    if (!sim) {
      driver::modbus::ModbusChannel mo;
      mo.IP = "127.0.0.1";
      mo.Port = port;
      mo.ReadTimeout = 1000;
      ch.Options->Set(mo);
    }
    ch.CreatedAt = ch.UpdatedAt = Time::Now();
    auto values = models::DataChannelColumnValues(ch);
    if (!values) return 1;
    ok = Insert(*db, models::kDataChannelTable, models::kDataChannelColumns, {*values});
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < points; ++i) {
      models::DevicePoint p;
      p.DeviceID = (sim ? "sim" : "mb") + std::to_string(c);
      p.PointID = "p" + std::to_string(i);
      p.Name = p.PointID;
      p.Type = "int";
      p.AccessMode = "r";
      p.UpdateInterval = interval;
      p.DataChannelID = ch.ID;
      if (sim) {
        // RAMP(interval ms, min, max, step): one step a point interval, like the Modbus registers.
        p.Generator = "RAMP(" + std::to_string(interval) + ",0,1000000,1)";
      } else {
        p.ValueType = "uint16";
        p.Addr = std::to_string(40001 + i);
        p.DevAddr = std::to_string(c % 247 + 1);  // the server's log of reads names the channel by unit
      }
      rows.push_back(models::DevicePointColumnValues(p));
    }
    ok = ok && Insert(*db, models::kDevicePointTable, models::kDevicePointColumns, std::move(rows));
  }
  service::Stop();
  return ok ? 0 : 1;
}
