/*
 * Registers two protocol keys that share one option record, one collector factory and one address
 * parser, and differ in key and sheet. The table also gets Prepare, which derives a row's display
 * address from its options, and ParseAddress, which runs the protocol's own parsers over a point.
 */
#include "driver/modbus/descriptor.h"

#include <fmt/format.h>

#include "driver/modbus/collector.h"
#include "driver/protocol.h"
#include "protocol/modbus/address.h"

namespace corvane::driver::modbus {

namespace {

void Prepare(models::DataChannel& row, const log::Log&) {
  // A row without a modbus record keeps the address it has.
  if (const auto* o = row.Options ? row.Options->Get<ModbusChannel>() : nullptr) row.Address = ChannelAddress(*o);
}

}  // namespace

std::string ChannelAddress(const ModbusChannel& o) {
  if (o.LinkMode == "tcp" || o.LinkMode == "net" || o.LinkMode == "lora") return fmt::format("{}:{}", o.IP, o.Port);
  return o.SerialPort;
}

Result<> ParseAddress(const models::DataChannel& channel, const models::DevicePoint& point) {
  const auto* o = channel.Options ? channel.Options->Get<ModbusChannel>() : nullptr;
  const bool lora = o && o->LinkMode == "lora";
  // Runs before the Virtual test, so a virtual point with a bad device address still fails. A
  // channel without a record is parsed as not LoRa.
  auto dev = protocol::modbus::parseDeviceAddress(point.DevAddr, point.DeviceID, lora);
  if (!dev) return Fail(dev.error());
  if (point.Virtual) return {};
  protocol::modbus::PointSpec spec{point.PointID,   point.Addr,       point.Type,
                                   point.ValueType, point.AccessMode, point.IsArray};
  return protocol::modbus::parseAddress(spec, *dev);
}

void Register() {
  // The common part of both keys; .key stays empty until the two copies below set their own.
  const ProtocolKey key{.key = {},
                        .record = ModbusChannel::kKey,
                        .start = StartRule::NeedsRecordWarn("datachannel modbus option is nil: {}"),
                        .checks_record = true,
                        .factory = NewCollector};
  ProtocolKey rtu = key, tcp = key;
  rtu.key = kProtocolModbusRTU;
  tcp.key = kProtocolModbusTCP;
  RegisterProtocol({
      .package = "modbus",
      .keys = {rtu, tcp},
      .records = {&models::RecordKindOf<ModbusChannel>()},
      .sheets = {models::MakeSheet<ModbusChannel, ModbusChannel::NetworkSheet>("Modbus TCP", 0, kProtocolModbusTCP),
                 models::MakeSheet<ModbusChannel, ModbusChannel::SerialSheet>("Modbus RTU", 1, kProtocolModbusRTU)},
      .prepare = Prepare,
      .parse_address = ParseAddress,
  });
}

}  // namespace corvane::driver::modbus
