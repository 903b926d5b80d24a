// The real program as the peer of a PLC collector test, on the shared real-program fixture: a
// SQLite configuration with the given channels and points, values read through
// /api/v1/data/findLast, writes sent through /api/v1/data/setValue and batchSetValue, and the
// channel's "connected" column. Needs CORVANE_BINARY.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "models/models.h"
#include "service/store.h"
#include "support/process.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane::testing {

struct PointRow {
  std::string channel, device, devAddr, id, type, vt, addr;
  bool isArray = false;
  int64_t interval = 1000;  // milliseconds
  std::string access = "rw";
  double factor = 0;
};

// A channel row of the protocol with its options record.
template <typename Options>
models::DataChannel ChannelRow(const std::string& id, const std::string& protocol, const Options& o) {
  models::DataChannel ch;
  ch.ID = id;
  ch.Name = id;
  ch.Protocol = protocol;
  ch.Options.emplace();
  ch.Options->Set(o);
  return ch;
}

// The configuration of the program's DTU server on port, for PlcProgram's extra_config.
inline std::string DtuServerConfig(int port) {
  return "[DTUServer]\nEnabled = true\nPort = " + std::to_string(port) + "\n";
}

// One link mode of a serial-line PLC channel: "net" to 127.0.0.1:port, "dtu" as the modem
// dtu_id, any other on serial_port at baudrate, 8 data bits, 1 stop bit and parity.
template <typename Options>
void SetLinkMode(Options& o, const std::string& mode, int port, const std::string& dtu_id,
                 const std::string& serial_port, int baudrate, const std::string& parity) {
  o.LinkMode = mode;
  if (mode == "net") {
    o.IP = "127.0.0.1";
    o.Port = port;
  } else if (mode == "dtu") {
    o.DTUID = dtu_id;
  } else {
    o.SerialPort = serial_port;
    o.Baudrate = baudrate;
    o.Databit = 8;
    o.Stopbit = 1;
    o.Parity = parity;
  }
}

// The channels "<prefix>-net", "<prefix>-serial" and "<prefix>-dtu" of a serial-line PLC protocol,
// one per link mode (SetLinkMode, the serial line at 9600 8N1, a connect time-out of 1 s); each
// with a read time-out of 300 ms, offline at the second.
template <typename Options>
std::vector<models::DataChannel> LinkModeChannels(const std::string& prefix, const std::string& protocol, int port,
                                                  const std::string& serial_port, const std::string& dtu_id) {
  std::vector<models::DataChannel> rows;
  for (const std::string mode : {"net", "serial", "dtu"}) {
    Options o;
    SetLinkMode(o, mode, port, dtu_id, serial_port, 9600, "N");
    if (mode == "net") o.ConnectTimeout = 1;
    o.ReadTimeout = 300;
    o.ReadTimeoutTimes = 2;
    rows.push_back(ChannelRow(prefix + "-" + mode, protocol, o));
  }
  return rows;
}

// The three simulators of a link-mode test: one on TCP (any free port, in port), one on the serial
// end of a pty pair (the program takes pty.A()) and one on TCP behind the DTU modem.
template <typename Sim>
struct LinkModeSims {
  PtyPair pty;
  std::unique_ptr<Sim> tcp = std::make_unique<Sim>();
  Sim serial, behind_modem;
  int port = 0;

  // Starts all three serving stations ("1,2"): empty, or what failed.
  std::string Start(const std::string& stations) {
    if (!pty.Start()) return "socat is needed for the serial channel";
    if (!tcp->StartTcp(0, stations)) return tcp->Output();
    port = tcp->Port();
    if (!serial.StartSerial(pty.B(), stations)) return serial.Output();
    if (!behind_modem.StartTcp(0, stations)) return behind_modem.Output();
    return "";
  }
};

#ifdef CORVANE_SOURCE_DIR
// The DTU modem of the link-mode tests: registers as dtu_id at the program's DTU server on
// dtu_port and bridges to the simulator on target_port; true once it is ready.
inline bool StartModem(ChildProcess& modem, int dtu_port, const std::string& dtu_id, int target_port) {
  return modem.Start({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/sim/modbus_dtu_modem.py",
                      "127.0.0.1:" + std::to_string(dtu_port), dtu_id, "127.0.0.1:" + std::to_string(target_port)}) &&
         modem.WaitFor("READY", std::chrono::seconds(10)).has_value();
}
#endif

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
      p.AccessMode = r.access;
      p.UpdateInterval = r.interval;
      p.Factor = r.factor;
      p.DataChannelID = r.channel;
      ok =
          ok && insert(*db, models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
    }
    service::Stop();
    if (!ok || !program_.Start()) return false;
    // A loaded machine may answer the first login late or not at all: try again for a while.
    return until(std::chrono::seconds(15),
                 [&] { return program_.Login("admin", kPassword).status == 200 && !program_.http().token.empty(); });
  }

  void Stop() { program_.child().Signal(SIGTERM); }

  // Reads the program's output for d, so that its pipes never fill.
  void Pump(std::chrono::milliseconds d) {
    program_.child().WaitFor([](const std::string&) { return false; }, d);
  }
  std::string Output() const { return program_.Output(); }
  // How often text stands in the output so far.
  size_t Count(std::string_view text) const {
    const std::string out = Output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until text stands in the output at least n times.
  bool WaitLogged(std::string_view text, std::chrono::milliseconds t, size_t n = 1) {
    return until(t, [&] { return Count(text) >= n; });
  }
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
  // Waits until the point holds a number within 1e-9 of value, with quality.
  bool WaitNear(const std::string& device, const std::string& id, double value, int quality,
                std::chrono::milliseconds t) {
    return until(t, [&] {
      Json j = Last(device, id);
      return j.contains("value") && j["value"].is_number() && std::abs(j["value"].get<double>() - value) < 1e-9 &&
             j["quality"] == quality;
    });
  }
  // Waits until the point's quality is q, whatever its value.
  bool WaitQuality(const std::string& device, const std::string& id, int q, std::chrono::milliseconds t) {
    return until(t, [&] { return Last(device, id).value("quality", -1) == q; });
  }
  // A setValue that the API reports as done.
  bool Written(const std::string& device, const std::string& id, const std::string& value) {
    return done(
        program_.http().Form("/api/v1/data/setValue", "deviceID=" + device + "&pointID=" + id + "&value=" + value));
  }
  // Each write is done and then read back as `back`.
  struct WriteBack {
    std::string point, text;
    Json back;
  };
  void ExpectWritesReadBack(const std::string& device, const std::vector<WriteBack>& writes) {
    for (const auto& w : writes) {
      EXPECT_TRUE(Written(device, w.point, w.text)) << w.point << " " << w.text;
      EXPECT_TRUE(Wait(device, w.point, w.back, 0, std::chrono::seconds(5)))
          << w.point << " " << w.text << ": " << Last(device, w.point).dump();
    }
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
