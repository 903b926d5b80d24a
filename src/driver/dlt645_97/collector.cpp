/*
 * Supplies the 1997 edition for the shared meter collector: an item table and three link factories
 * gathered in an Edition. Polling, decoding and publishing run in the dlt645_07 collector, which
 * reaches this code only through that Edition.
 */
#include "driver/dlt645_97/collector.h"

#include "protocol/dlt645_97/dlt645_97.h"

namespace corvane::driver::dlt645_97 {

namespace p97 = protocol::dlt645_97;
using dlt645_07::DataItem;
using dlt645_07::HandlerLink;
using dlt645_07::ItemTable;
using dlt645_07::MeterLink;

namespace {

// Identifiers must fit 16 bits. parsePoint admits only addresses found here, so the cast to
// uint16_t in HandlerLink loses nothing.
ItemTable MakeItems() {
  ItemTable t;
  auto add = [&](uint32_t id, int size, double factor, bool is_signed = false) {
    t[id] = DataItem{.ByteSize = size, .Factor = factor, .IsTime = false, .Signed = is_signed};
  };
  for (uint32_t id : {0x9010u, 0x9020u, 0x9110u, 0x9120u}) add(id, 4, 0.01);
  // Phases 1 to 3 give 0xB611 to 0xB613 and 0xB621 to 0xB623; the signed group below starts at
  // phase 0, with 0xB630.
  for (uint32_t phase = 1; phase <= 3; ++phase) {
    add(0xB610 + phase, 2, 1);
    add(0xB620 + phase, 2, 0.01);
  }
  // Power and power factor carry the direction in their top bit; the power factor is X.XXX.
  for (uint32_t phase = 0; phase <= 3; ++phase) {
    add(0xB630 + phase, 3, 0.0001, true);
    add(0xB640 + phase, 2, 0.01, true);
    add(0xB650 + phase, 2, 0.001, true);
  }
  return t;
}

using Link97 = HandlerLink<p97::Handler, uint16_t>;

// Edition's pointers take the 2007 option type, so p97::Option has to remain that same type.
std::unique_ptr<MeterLink> Tcp97(std::string_view host, int port, std::shared_ptr<p97::Option> o) {
  return std::make_unique<Link97>(p97::NewTCPClient(host, port, std::move(o)));
}
std::unique_ptr<MeterLink> Serial97(net::SerialConfig c, std::shared_ptr<p97::Option> o) {
  return std::make_unique<Link97>(p97::NewSerialClient(std::move(c), std::move(o)));
}
std::unique_ptr<MeterLink> Dtu97(std::string id, std::shared_ptr<p97::Option> o) {
  return std::make_unique<Link97>(p97::NewDTUClient(std::move(id), std::move(o)));
}

}  // namespace

const ItemTable& Items() {
  static const ItemTable t = MakeItems();
  return t;
}

const dlt645_07::Edition& Edition1997() {
  static const dlt645_07::Edition e{.items = &Items(), .tcp = Tcp97, .serial = Serial97, .dtu = Dtu97};
  return e;
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<dlt645_07::Collector>(std::move(row), Edition1997());
}

}  // namespace corvane::driver::dlt645_97
