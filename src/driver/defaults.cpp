/*
 * Prepares a channel row before its collector runs. The protocol key is looked up in a constant
 * table, and the package found there selects which option record of the row is checked. Where that
 * record has defaults, they are written into it in place; a Modbus record instead yields the row's
 * address. The result tells the caller whether the record exists, and its absence is also logged.
 */
#include "driver/defaults.h"

#include <array>

#include <fmt/format.h>

namespace corvane::driver {

namespace {

// PrepareChannelOptions branches on the second column, so a new package name needs a branch there
// too; without one, present stays false and the missing-options error is logged.
constexpr std::array<ProtocolEntry, 17> kTable = {{
    {kProtocolModbusRTU, "modbus", "modbus"},
    {kProtocolModbusTCP, "modbus", "modbus"},
    {kProtocolS7, "s7", "s7"},
    {kProtocolLogix, "logix", "cip"},
    {kProtocolMC, "melsec", "mc"},
    {kProtocolKeyence, "keyence", "keyence"},
    {kProtocolFinsTCP, "fins", "fins"},
    {kProtocolFinsUDP, "fins", "fins"},
    {kProtocolADS, "ads", "ads"},
    {kProtocolFatek, "fatek", "fatek"},
    {kProtocolHostLink, "hostlink", "hostLink"},
    {kProtocolMewtocol, "mewtocol", "mewtocol"},
    {kProtocolDLT645_2007, "dlt645_07", "dl645"},
    {kProtocolDLT645_1997, "dlt645_97", "dl645"},
    {kProtocolHJ212, "hj212", "hj212"},
    {kProtocolIEC104, "iec104", "iec104"},
    {kProtocolBACnet, "bacnet", "bacnet"},
}};

template <typename T>
void IdleAndTimes(T& o) {
  if (o.DeviceIdleTimeout == 0) o.DeviceIdleTimeout = 20;
  if (o.ReadTimeoutTimes <= 0) o.ReadTimeoutTimes = 3;
}

// The record's defaults filled in; false when the row has no record.
template <typename T>
bool Fill(std::optional<T>& record) {
  // An absent record is not created here, so defaults never make an unconfigured channel look
  // configured.
  if (!record) return false;
  FillDefaults(*record);
  return true;
}

}  // namespace

std::span<const ProtocolEntry> ProtocolTable() { return kTable; }

// The match is exact, including case. The pointer refers to the static table, so it stays valid;
// an unlisted key gives null.
const ProtocolEntry* FindProtocol(std::string_view key) {
  for (const auto& e : kTable) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void FillDefaults(models::S7Channel& o) { IdleAndTimes(o); }
void FillDefaults(models::MelsecChannel& o) { IdleAndTimes(o); }
void FillDefaults(models::KeyenceChannel& o) { IdleAndTimes(o); }
void FillDefaults(models::SerialPLCChannel& o) { IdleAndTimes(o); }

void FillDefaults(models::FinsChannel& o) {
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 3;
  if (o.DeviceIdleTimeout == 0) o.DeviceIdleTimeout = 20;
  if (o.ReadTimeout <= 0) o.ReadTimeout = 1000;
  if (o.ReadTimeoutTimes <= 0) o.ReadTimeoutTimes = 3;
}

void FillDefaults(models::AdsChannel& o) {
  if (o.ReadTimeoutTimes <= 0) o.ReadTimeoutTimes = 3;
}

void FillDefaults(models::IEC104Channel& o) {
  if (o.ConnectTimeout == 0) o.ConnectTimeout = 3;
  if (o.T1 == 0) o.T1 = 15;
  if (o.T2 == 0) o.T2 = 10;
  if (o.T3 == 0) o.T3 = 20;
  if (o.K == 0) o.K = 12;
  if (o.W == 0) o.W = 8;
}

// With IP "plc1" and Port 502, link mode "tcp" gives "plc1:502"; an empty or unlisted mode gives
// the serial port name.
std::string ModbusAddress(const models::ModbusChannel& o) {
  if (o.LinkMode == "tcp" || o.LinkMode == "net" || o.LinkMode == "lora") return fmt::format("{}:{}", o.IP, o.Port);
  return o.SerialPort;
}

bool PrepareChannelOptions(models::DataChannel& row, const log::Log& logger) {
  const ProtocolEntry* e = FindProtocol(row.Protocol);
  // A key outside the table, such as "Database", counts as success and logs nothing.
  if (!e) return true;
  bool present = false;
  if (row.Options) {
    auto& o = *row.Options;
    const std::string_view pkg = e->package;
    if (pkg == "modbus") {
      present = o.Modbus.has_value();
      // Replaces whatever address the row held, on every call.
      if (present) row.Address = ModbusAddress(*o.Modbus);
    } else if (pkg == "s7") {
      present = Fill(o.S7);
    } else if (pkg == "logix") {
      present = o.CIP.has_value();
    } else if (pkg == "melsec") {
      present = Fill(o.MC);
    } else if (pkg == "keyence") {
      present = Fill(o.Keyence);
    } else if (pkg == "fins") {
      present = Fill(o.Fins);
    } else if (pkg == "ads") {
      present = Fill(o.Ads);
    } else if (pkg == "fatek") {
      present = Fill(o.Fatek);
    } else if (pkg == "hostlink") {
      present = Fill(o.HostLink);
    } else if (pkg == "mewtocol") {
      present = Fill(o.Mewtocol);
    } else if (pkg == "dlt645_07" || pkg == "dlt645_97") {
      present = o.DL645.has_value();
    } else if (pkg == "hj212") {
      present = o.HJ212.has_value();
      // A zero port is only logged; present stays true, so the caller still sees success.
      if (present && o.HJ212->Port == 0) logger.Error("{}", kNoServicePort);
    } else if (pkg == "iec104") {
      present = Fill(o.IEC104);
    } else if (pkg == "bacnet") {
      present = o.Bacnet.has_value();
    }
  }
  // Reached with present false both when the row has no options at all and when only this
  // protocol's record is absent.
  if (!present) logger.Error("{}", kNoChannelOptions);
  return present;
}

}  // namespace corvane::driver
