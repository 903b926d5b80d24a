// What the collectors' constructors do with their channel row before anything runs: find the
// options record of their protocol, fill its defaults, and, for Modbus, set the row's display
// address. Without the record a collector logs "未设置通道通讯参数！" at error level on its
// channel logger and goes on without options.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"
#include "models/channel_options.h"
#include "models/data_channel.h"

namespace corvane::driver {

// Protocol keys of the collectors built on the base.
inline constexpr std::string_view kProtocolModbusRTU = "Modbus RTU";
inline constexpr std::string_view kProtocolModbusTCP = "Modbus TCP";
inline constexpr std::string_view kProtocolS7 = "Siemens TCP";
inline constexpr std::string_view kProtocolLogix = "AB/CIP";
inline constexpr std::string_view kProtocolMC = "MC";
inline constexpr std::string_view kProtocolKeyence = "KEYENCE";
inline constexpr std::string_view kProtocolFinsTCP = "FINS/TCP";
inline constexpr std::string_view kProtocolFinsUDP = "FINS/UDP";
inline constexpr std::string_view kProtocolADS = "ADS";
inline constexpr std::string_view kProtocolFatek = "FATEK";
inline constexpr std::string_view kProtocolHostLink = "HostLink";
inline constexpr std::string_view kProtocolMewtocol = "MEWTOCOL";
inline constexpr std::string_view kProtocolDLT645_2007 = "DLT645-2007";
inline constexpr std::string_view kProtocolDLT645_1997 = "DLT645-1997";
inline constexpr std::string_view kProtocolHJ212 = "HJ212";
inline constexpr std::string_view kProtocolIEC104 = "IEC-60870-5-104";
inline constexpr std::string_view kProtocolBACnet = "BACnet_IP";

inline constexpr std::string_view kNoChannelOptions = "未设置通道通讯参数！";
inline constexpr std::string_view kNoServicePort = "未设置服务端口！";

// One protocol key: the collector package serving it and the JSON key of its options record.
struct ProtocolEntry {
  std::string_view key;
  std::string_view package;
  std::string_view record;
};
// The protocols above, in that order.
std::span<const ProtocolEntry> ProtocolTable();
const ProtocolEntry* FindProtocol(std::string_view key);

// Default tables; each value is filled only where the record holds 0 ("0 or less" where noted).
// S7, MC, KEYENCE, FATEK, HostLink, MEWTOCOL: deviceIdleTimeout 20; readTimeoutTimes 3 (0 or less).
void FillDefaults(models::S7Channel& o);
void FillDefaults(models::MelsecChannel& o);
void FillDefaults(models::KeyenceChannel& o);
void FillDefaults(models::SerialPLCChannel& o);
// FINS: connectTimeout 3, deviceIdleTimeout 20, readTimeout 1000 (0 or less), readTimeoutTimes 3
// (0 or less).
void FillDefaults(models::FinsChannel& o);
// ADS: readTimeoutTimes 3 (0 or less).
void FillDefaults(models::AdsChannel& o);
// IEC 104: connectTimeout 3, t1 15, t2 10, t3 20, k 12, w 8.
void FillDefaults(models::IEC104Channel& o);

// The display address of a Modbus channel: "ip:port" for link modes "tcp", "net" and "lora",
// else the serial port name.
std::string ModbusAddress(const models::ModbusChannel& o);

// Prepares the row for the collector of its protocol key: fills that protocol's defaults into
// its record and, for Modbus, sets the row's Address. Returns false, after logging
// "未设置通道通讯参数！" at error level on `logger`, when the row has no such record. An HJ 212
// record without a port also logs "未设置服务端口！" (the record counts as present). Keys outside
// the table: true, nothing changed.
bool PrepareChannelOptions(models::DataChannel& row, const log::Log& logger);

}  // namespace corvane::driver
