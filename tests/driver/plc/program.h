// The real program as the peer of a PLC collector test, on the shared real-program fixture: a
// SQLite configuration with the given channels and points, values read through
// /api/v1/data/findLast, writes sent through /api/v1/data/setValue and batchSetValue, and the
// channel's "connected" column. Needs CORVANE_BINARY.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane::testing {

struct PointRow {
  std::string channel, device, devAddr, id, type, vt, addr;
  bool isArray = false;
};

class PlcProgram {
 public:
  // extra_config: more of config/config.toml (a [DTUServer] table, say).
  explicit PlcProgram(const std::string& extra_config = "")
      : program_(CORVANE_BINARY, std::string(kConfig) + extra_config, {{"LOG_LEVEL", "info"}}) {}

  // Writes the configuration, starts the program and logs in; false (the reason in Output)
  // otherwise.
  bool Start(std::vector<models::DataChannel> channels, const std::vector<PointRow>& points) {
    std::filesystem::create_directories(program_.dir() / "db");
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (program_.dir() / "db").string();
    o.DefaultAdminPassword = kPassword;
    if (!service::Start(o)) return false;
    auto db = models::DB();
    bool ok = true;
    for (auto& ch : channels) {
      ch.CreatedAt = ch.UpdatedAt = Time::Now();
      auto values = models::DataChannelColumnValues(ch);
      ok = ok && values && insert(*db, models::kDataChannelTable, models::kDataChannelColumns, *values);
    }
    for (const auto& r : points) {
      models::DevicePoint p;
      p.DeviceID = r.device;
      p.DevAddr = r.devAddr;
      p.PointID = r.id;
      p.Name = r.id;
      p.Type = r.type;
      p.ValueType = r.vt;
      p.Addr = r.addr;
      p.IsArray = r.isArray;
      p.AccessMode = "rw";
      p.UpdateInterval = 1000;
      p.DataChannelID = r.channel;
      ok = ok && insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    service::Stop();
    if (!ok || !program_.Start()) return false;
    // A loaded machine may answer the first login late or not at all: try again for a while.
    return until(std::chrono::seconds(15), [&] {
      return program_.Login("admin", kPassword).status == 200 && !program_.http().token.empty();
    });
  }

  void Stop() { program_.child().Signal(SIGTERM); }

  // Reads the program's output for d, so that its pipes never fill.
  void Pump(std::chrono::milliseconds d) {
    program_.child().WaitFor([](const std::string&) { return false; }, d);
  }
  std::string Output() const { return program_.Output(); }
  // The logged-in API client.
  Http& http() { return program_.http(); }

  // The point's last value record ({"value", "quality", ...}), or null.
  Json Last(const std::string& device, const std::string& id) {
    auto j = program_.http().Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    return !j.is_discarded() && j.contains("data") && j["data"].is_object() ? j["data"] : Json();
  }
  // Waits until the point holds value with quality.
  bool Wait(const std::string& device, const std::string& id, const Json& value, int quality,
            std::chrono::milliseconds t) {
    return until(t, [&] {
      Json j = Last(device, id);
      return j.contains("value") && j["value"] == value && j["quality"] == quality;
    });
  }
  // Waits until the point's quality is q, whatever its value.
  bool WaitQuality(const std::string& device, const std::string& id, int q, std::chrono::milliseconds t) {
    return until(t, [&] { return Last(device, id).value("quality", -1) == q; });
  }
  // A setValue that the API reports as done.
  bool Written(const std::string& device, const std::string& id, const std::string& value) {
    return done(program_.http().Form("/api/v1/data/setValue", "deviceID=" + device + "&pointID=" + id + "&value=" + value));
  }
  // A batchSetValue ({"device": {"point": "value", ...}}) that the API reports as done.
  bool WrittenBatch(const Json& values) {
    return done(program_.http().Json_("POST", "/api/v1/data/batchSetValue", values));
  }
  // Waits until the channel's "connected" column is want.
  bool WaitConnected(const std::string& channel, bool want, std::chrono::milliseconds t) {
    return until(t, [&] { return connected(channel) == want; });
  }

 private:
  static constexpr const char* kPassword = "plc-e2e-pass";

  template <typename F>
  bool until(std::chrono::milliseconds t, F cond) {
    auto end = std::chrono::steady_clock::now() + t;
    do {
      if (cond()) return true;
      Pump(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  static bool done(const Answer& a) {
    auto j = a.json();
    return a.status == 200 && !j.is_discarded() && j.value("success", false);
  }
  static bool insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
    db::InsertSpec spec;
    spec.table = table;
    spec.columns.assign(columns.begin(), columns.end());
    auto r = db::InsertRows(ex, spec, {std::move(values)});
    EXPECT_TRUE(r) << r.error().What();
    return r.has_value();
  }
  std::optional<bool> connected(const std::string& channel) {
    auto db = db::Database::OpenSQLite((program_.dir() / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {channel});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  }

  static constexpr const char* kConfig = "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"plc-e2e-pass\"\n";
  Program program_;
};

}  // namespace corvane::testing
