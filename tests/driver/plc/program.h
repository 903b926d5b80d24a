// The real program as the peer of a PLC collector test: a SQLite configuration with the given
// channels and points, the corvane binary started on it, values read through
// /api/v1/data/findLast, writes sent through /api/v1/data/setValue, and the channel's
// "connected" column. Needs CORVANE_BINARY.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "support/http.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace corvane::testing {

struct PointRow {
  std::string channel, device, devAddr, id, type, vt, addr;
  bool isArray = false;
};

class PlcProgram {
 public:
  // Writes the configuration and starts the program; false (with the reason in Output) when it
  // did not come up or log in.
  bool Start(std::vector<models::DataChannel> channels, const std::vector<PointRow>& points) {
    namespace fs = std::filesystem;
    if (tmp_.Path().empty()) return false;
    const fs::path wd = tmp_.Path();
    wd_ = wd;
    fs::create_directories(wd / "config");
    fs::create_directories(wd / "db");
    {
      std::ofstream f(wd / "config" / "config.toml");
      f << "DatabaseType = \"SQLite\"\nDefaultAdminPassword = \"plc-e2e-pass\"\n";
    }
    service::StartOptions o;
    o.DatabaseType = "SQLite";
    o.DataDir = (wd / "db").string();
    o.DefaultAdminPassword = "plc-e2e-pass";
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
    if (!ok) return false;

    const int port = FreePort();
    http_ = std::make_unique<Http>(port);
    ::setenv("VELMORA_WD", wd.c_str(), 1);
    ::setenv("DATABASE_TYPE", "SQLite", 1);
    ::setenv("HTTP_PORT", std::to_string(port).c_str(), 1);
    ::setenv("LOG_LEVEL", "info", 1);
    if (!child_.Start({CORVANE_BINARY})) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Logged("Startup complete") && !Logged("failed to start") && std::chrono::steady_clock::now() < until)
      Pump(std::chrono::milliseconds(100));
    if (!Logged("Startup complete")) return false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (http_->token.empty() && std::chrono::steady_clock::now() < until) {
      auto login = http_->Form("/api/v1/login", "username=admin&password=plc-e2e-pass").json();
      if (!login.is_discarded() && login.contains("data") && login["data"].is_object() && login["data"].contains("token"))
        http_->token = login["data"]["token"].get<std::string>();
      if (http_->token.empty()) Pump(std::chrono::milliseconds(200));
    }
    return !http_->token.empty();
  }

  void Stop() { child_.Stop(); }

  // Reads the program's output for d (its lines go to Output).
  void Pump(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      if (!child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
        break;
  }
  bool Logged(std::string_view text) const { return child_.Output().find(text) != std::string::npos; }
  const std::string& Output() const { return child_.Output(); }

  // The point's last value record ({"value", "quality", ...}), or null.
  Json Last(const std::string& device, const std::string& id) {
    auto j = http_->Send("GET", "/api/v1/data/findLast?deviceID=" + device + "&pointID=" + id).json();
    return !j.is_discarded() && j.contains("data") && j["data"].is_object() ? j["data"] : Json();
  }
  // Waits until the point holds value with quality.
  bool Wait(const std::string& device, const std::string& id, const Json& value, int quality,
            std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      Json j = Last(device, id);
      if (j.contains("value") && j["value"] == value && j["quality"] == quality) return true;
      Pump(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until the point's quality is q, whatever its value.
  bool WaitQuality(const std::string& device, const std::string& id, int q, std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (Last(device, id).value("quality", -1) == q) return true;
      Pump(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The HTTP status and body of a setValue.
  Answer Set(const std::string& device, const std::string& id, const std::string& value) {
    return http_->Form("/api/v1/data/setValue", "deviceID=" + device + "&pointID=" + id + "&value=" + value);
  }
  // A setValue that the API reports as done.
  bool Written(const std::string& device, const std::string& id, const std::string& value) {
    Answer a = Set(device, id, value);
    auto j = a.json();
    return a.status == 200 && !j.is_discarded() && j.value("success", false);
  }
  // A batchSetValue ({"device": {"point": "value", ...}}) that the API reports as done.
  bool WrittenBatch(const Json& values) {
    Answer a = http_->Json_("POST", "/api/v1/data/batchSetValue", values);
    auto j = a.json();
    return a.status == 200 && !j.is_discarded() && j.value("success", false);
  }
  // The channel's "connected" column; waits up to t for it to become want.
  bool WaitConnected(const std::string& channel, bool want, std::chrono::milliseconds t) {
    auto end = std::chrono::steady_clock::now() + t;
    do {
      if (connected(channel) == want) return true;
      Pump(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  static bool insert(db::Executor& ex, std::string_view table, auto columns, std::vector<Value> values) {
    db::InsertSpec spec;
    spec.table = table;
    spec.columns.assign(columns.begin(), columns.end());
    auto r = db::InsertRows(ex, spec, {std::move(values)});
    EXPECT_TRUE(r) << r.error().What();
    return r.has_value();
  }
  std::optional<bool> connected(const std::string& channel) {
    auto db = db::Database::OpenSQLite((wd_ / "db" / "iot-quillmark.db").string());
    if (!db) return std::nullopt;
    auto row = (*db)->QueryRow("SELECT connected FROM data_channels WHERE id = ?", {channel});
    std::optional<bool> out;
    if (row && *row) out = (**row).Bool("connected");
    (*db)->Close();
    return out;
  }

  TempDir tmp_{"plc"};
  std::filesystem::path wd_;
  ChildProcess child_;
  std::unique_ptr<Http> http_;
};

}  // namespace corvane::testing
