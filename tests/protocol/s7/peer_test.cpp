// The library against node-snap7's S7 server (tests/peers-js/s7_server.js): connection with the
// rack/slot TSAPs and PDU negotiation, every area read and write, splits by a small PDU, and
// every further service the server offers.
#include <gtest/gtest.h>

#include <ctime>

#include "protocol/s7/helper.h"
#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"
#include "protocol/s7/fake_plc.h"
#include "protocol/s7/snap7_peer.h"

using namespace corvane;
using namespace corvane::protocol::s7;
using corvane::protocol::s7::testing::H;
using corvane::testing::Snap7Server;
using namespace std::chrono_literals;

namespace {

std::string Hex(std::span<const uint8_t> b) { return net::HexUpper(b); }

// Gives each test its own server, a connected handler for rack 0, slot 1 and a client on top of
// it. Tests change the server's memory and run state, so nothing may carry over from one to the
// next.
class S7Peer : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // Can be called again within a test to swap the default setup for one with another PDU length; 0
  // leaves the server's own, which ends up as 480. The address is asked for only after Start has
  // succeeded.
  void Open(int pdu) {
    std::string missing = corvane::testing::Snap7Missing();
    ASSERT_TRUE(missing.empty()) << missing;
    server_ = std::make_unique<Snap7Server>(0, pdu);
    ASSERT_TRUE(server_->Start()) << server_->Output();
    handler_ = NewTCPClientHandler(server_->Address(), 0, 1);
    handler_->SetTimeout(2s);
    auto r = handler_->Connect();
    ASSERT_TRUE(r) << r.error().What();
    client_ = NewClient(handler_);
  }
  // Members are destroyed in reverse order, so the client and the handler go before the server
  // they talk to.
  std::unique_ptr<Snap7Server> server_;
  std::shared_ptr<TCPClientHandler> handler_;
  std::unique_ptr<Client> client_;
};

}  // namespace

TEST_F(S7Peer, AreasReadAndWritten) {
  EXPECT_EQ(handler_->PDULength(), 480);
  Bytes b(16);
  ASSERT_TRUE(client_->AGReadDB(2, 0, 8, b));
  // DB 2 starts with the word 0x04D2 (1234), then the real 0x40600000 (3.5) at byte 2 and 0xA5 at
  // byte 6. The values are big-endian, which is why the helper decodes them.
  EXPECT_EQ(Hex({b.data(), 8}), "04D240600000A500");
  int16_t i = 0;
  float f = 0;
  Helper::GetValueAt(b, 0, i);
  Helper::GetValueAt(b, 2, f);
  EXPECT_EQ(i, 1234);
  EXPECT_EQ(f, 3.5f);
  EXPECT_EQ(b[6], 0xA5);

  ASSERT_TRUE(client_->AGReadMB(0, 1, b));
  EXPECT_EQ(b[0], 0x55);
  ASSERT_TRUE(client_->AGReadEB(0, 1, b));
  EXPECT_EQ(b[0], 0x80);
  ASSERT_TRUE(client_->AGReadAB(4, 1, b));
  EXPECT_EQ(b[0], 0x3C);
  ASSERT_TRUE(client_->AGReadTM(0, 2, b));
  EXPECT_EQ(Hex({b.data(), 2}), "1256");
  ASSERT_TRUE(client_->AGReadCT(0, 2, b));
  EXPECT_EQ(Hex({b.data(), 2}), "0000");

  ASSERT_TRUE(client_->AGWriteDB(2, 4, 2, H("DE AD")));
  auto data = server_->NextWriteData(0x84, 2);
  ASSERT_TRUE(data);
  // The server reports the whole block in lower-case hex. Only bytes 4 and 5 have changed, so the
  // neighbours prove that the write kept to its offset and length.
  EXPECT_EQ(*data, "04d24060deada500");
  ASSERT_TRUE(client_->AGWriteMB(10, 2, H("BE EF")));
  ASSERT_TRUE(client_->AGReadMB(10, 2, b));
  EXPECT_EQ(Hex({b.data(), 2}), "BEEF");
  ASSERT_TRUE(client_->AGWriteEB(1, 1, H("11")));
  ASSERT_TRUE(client_->AGWriteAB(2, 1, H("22")));
  ASSERT_TRUE(client_->AGReadEB(0, 2, b));
  // Byte 0 still holds the 0x80 read earlier, and byte 1 is the 0x11 just written.
  EXPECT_EQ(Hex({b.data(), 2}), "8011");
  ASSERT_TRUE(client_->AGReadAB(2, 1, b));
  EXPECT_EQ(b[0], 0x22);
  ASSERT_TRUE(client_->AGWriteTM(3, 1, H("77")));
  ASSERT_TRUE(client_->AGReadTM(3, 1, b));
  EXPECT_EQ(b[0], 0x77);

  auto missing = client_->AGReadDB(99, 0, 4, b);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "CPU : Item not available");
  EXPECT_EQ(AsCommError(missing.error()), 0xC00000);
  // DB 2 has eight bytes, so four bytes from offset 6 would end at 10. The test asks only for some
  // code above 0x100000, not an exact one.
  auto beyond = client_->AGReadDB(2, 6, 4, b);
  ASSERT_FALSE(beyond);
  EXPECT_GT(*AsCommError(beyond.error()), 0x100000);
  auto wbeyond = client_->AGWriteDB(2, 6, 4, H("01 02 03 04"));
  ASSERT_FALSE(wbeyond);
  EXPECT_FALSE(AsCommError(wbeyond.error()));  // a refused write carries its text only
}

TEST_F(S7Peer, CountersWritten) {
  Bytes b(2);
  auto w = client_->AGWriteCT(1, 1, H("09"));
  ASSERT_TRUE(w) << w.error().What();
  // node-snap7 places timer and counter n at byte n / 2 of its area (for its own client as well),
  // so only the write itself and the read back are compared.
  auto line = server_->WaitLine("WRITE area=28 ");
  ASSERT_TRUE(line) << server_->Output();
  // One counter takes two bytes on the wire, hence size=2 for an amount of 1. The read back
  // compares just the first byte, the one given by the caller.
  EXPECT_NE(line->find("size=2 rc=0 "), std::string::npos) << *line;
  ASSERT_TRUE(client_->AGReadCT(1, 1, b));
  EXPECT_EQ(b[0], 0x09);
}

TEST_F(S7Peer, SplitsBySmallPdu) {
  // Replaces the 480-byte session from SetUp, so that 300 bytes no longer fit in one exchange.
  Open(240);
  EXPECT_EQ(handler_->PDULength(), 240);
  Bytes b(300);
  ASSERT_TRUE(client_->AGReadDB(3, 50, 300, b));
  // DB 3 holds its own byte index modulo 256: b[205] is 255 and b[206] is 0. A part fetched from a
  // wrong offset or copied to a wrong place would break the sequence.
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], static_cast<uint8_t>((i + 50) & 0xFF)) << i;
  Bytes w(300);
  // A falling pattern, unlike the block's rising one, so the read back cannot pass on old
  // contents.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(255 - i % 256);
  ASSERT_TRUE(client_->AGWriteDB(3, 0, 300, w));
  // Two writes reach the server: 205 bytes, then 95.
  auto first = server_->WaitLine("WRITE area=132 db=3 start=0 size=205");
  auto second = server_->WaitLine("WRITE area=132 db=3 start=205 size=95");
  EXPECT_TRUE(first && second) << server_->Output();
  Bytes back(300);
  ASSERT_TRUE(client_->AGReadDB(3, 0, 300, back));
  EXPECT_EQ(back, w);
}

TEST_F(S7Peer, MultiItemReadsAndWrites) {
  // Data is sized beforehand because the read copies into it and does not grow it. The item for
  // the absent DB 99 sits among good ones to show that its refusal stays its own.
  std::vector<S7DataItem> items{{S7AreaDB, S7WLByte, 2, 0, 2, Bytes(2), ""},
                                {S7AreaMK, S7WLByte, 0, 0, 1, Bytes(1), ""},
                                {S7AreaDB, S7WLReal, 2, 2, 1, Bytes(4), ""},
                                {S7AreaDB, S7WLByte, 99, 0, 1, Bytes(1), ""},
                                {S7AreaTM, S7WLTimer, 0, 1, 1, Bytes(2), ""}};
  // Success covers the exchange as a whole; a refused item is reported in its own Error field.
  ASSERT_TRUE(client_->AGReadMulti(items));
  EXPECT_EQ(Hex(items[0].Data), "04D2");
  EXPECT_EQ(Hex(items[1].Data), "55");
  EXPECT_EQ(Hex(items[2].Data), "40600000");
  EXPECT_EQ(items[3].Error, "CPU : Item not available");
  // node-snap7 answers timer 1 with the bytes of its first timer, for its own client too.
  Bytes tm(1);
  ASSERT_TRUE(client_->AGReadTM(1, 1, tm));
  EXPECT_EQ(items[4].Data[0], tm[0]);
  for (size_t k : {0, 1, 2, 4}) EXPECT_EQ(items[k].Error, "") << k;

  // Each Error starts as "x", so an empty one afterwards shows that the write cleared it. The bit
  // item's address counts bits: 30 * 8 + 2 is bit 2 of byte 30.
  std::vector<S7DataItem> writes{{S7AreaMK, S7WLByte, 0, 20, 3, H("01 02 03"), "x"},
                                 {S7AreaMK, S7WLBit, 0, 30 * 8 + 2, 1, H("01"), "x"},
                                 {S7AreaDB, S7WLReal, 1, 8, 1, H("41 20 00 00"), "x"},
                                 {S7AreaDB, S7WLByte, 99, 0, 1, H("01"), "x"}};
  ASSERT_TRUE(client_->AGWriteMulti(writes));
  EXPECT_EQ(writes[0].Error, "");
  EXPECT_EQ(writes[1].Error, "");
  EXPECT_EQ(writes[2].Error, "");
  EXPECT_EQ(writes[3].Error, "CPU : Item not available");
  Bytes b(11);
  ASSERT_TRUE(client_->AGReadMB(20, 11, b));
  // The 11 bytes run from 20 to 30: the three written bytes, seven zeros, then 0x04, which is bit
  // 2 of byte 30.
  EXPECT_EQ(Hex(b), "0102030000000000000004");
  ASSERT_TRUE(client_->AGReadDB(1, 8, 4, b));
  EXPECT_EQ(Hex({b.data(), 4}), "41200000");
}

TEST_F(S7Peer, BlocksAndWholeDataBlocks) {
  auto info = client_->GetAgBlockInfo(BlockDB, 1);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_TRUE(server_->WaitContaining("Block info requested DB 1"));
  EXPECT_EQ(info->BlkNumber, 1);
  EXPECT_EQ(info->MC7Size, 64);
  EXPECT_EQ(info->LoadSize, 156);
  EXPECT_EQ(info->BlkLang, 5);
  EXPECT_EQ(info->BlkFlags, 1);
  EXPECT_EQ(info->SBBLength, 20);
  EXPECT_EQ(info->Version, 1);
  EXPECT_EQ(info->CodeDate, "18.11.1999");
  EXPECT_EQ(info->IntfDate, "18.11.1999");
  auto none = client_->GetAgBlockInfo(BlockDB, 42);
  ASSERT_FALSE(none);

  Bytes db(64);
  ASSERT_TRUE(client_->DBGet(1, db, 64));
  EXPECT_EQ(Hex({db.data(), 12}), "0500FB2EB2D05E0040600000");
  Bytes small(10);
  // Ten bytes cannot hold the 64-byte block, and the call reports an error code instead of a
  // shortened result.
  EXPECT_EQ(AsCommError(client_->DBGet(1, small, 10).error()), 0x2200000);
  ASSERT_TRUE(client_->DBFill(2, 0x5A));
  auto filled = server_->NextWriteData(0x84, 2);
  ASSERT_TRUE(filled);
  // DBFill is given no length, yet all eight bytes of DB 2 are filled.
  EXPECT_EQ(*filled, "5a5a5a5a5a5a5a5a");

  auto lists = client_->PGListBlocks();
  ASSERT_TRUE(lists) << lists.error().What();
  EXPECT_EQ(lists->DBList, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(lists->OBList.empty());
  EXPECT_TRUE(lists->FCList.empty());
}

TEST_F(S7Peer, RunStateStopAndStart) {
  ASSERT_EQ(client_->PLCGetStatus(), S7CpuStatusRun);
  ASSERT_TRUE(client_->PLCStop());
  EXPECT_TRUE(server_->WaitContaining("CPU Control request : STOP"));
  // Stopping first matters: a start is only proven when the state goes from stop back to run, as
  // both start calls below are checked.
  EXPECT_EQ(client_->PLCGetStatus(), S7CpuStatusStop);
  ASSERT_TRUE(client_->PLCHotStart());
  EXPECT_EQ(client_->PLCGetStatus(), S7CpuStatusRun);
  ASSERT_TRUE(client_->PLCStop());
  ASSERT_TRUE(client_->PLCColdStart());
  EXPECT_EQ(client_->PLCGetStatus(), S7CpuStatusRun);
}

TEST_F(S7Peer, ClockReadAndSet) {
  // The names read from the PLC's side: PGClockWrite returns the PLC's time, while PGClockRead
  // takes a time and makes the server log a clock write.
  auto t = client_->PGClockWrite();
  ASSERT_TRUE(t) << t.error().What();
  // The server sends its host's wall clock; the fields come back as UTC.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The tm fields count years from 1900 and months from 0. Building the local fields as UTC
  // matches how the reply is decoded, so the host's zone drops out of the comparison.
  Time wall = Time::Utc(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Up to five seconds are allowed, since the two clocks are read at different moments.
  EXPECT_LT(std::abs(std::chrono::duration_cast<std::chrono::seconds>(t->Sub(wall)).count()), 5) << t->Rfc3339();
  ASSERT_TRUE(client_->PGClockRead(Time::Utc(2024, 3, 15, 10, 30, 45)));
  EXPECT_TRUE(server_->WaitContaining("System clock write requested")) << server_->Output();
}

TEST_F(S7Peer, SzlRecordsAndPasswords) {
  auto cpu = client_->GetCPUInfo();
  ASSERT_TRUE(cpu) << cpu.error().What();
  EXPECT_EQ(cpu->ModuleTypeName, "CPU 315-2 PN/DP");
  EXPECT_EQ(cpu->SerialNumber, "S C-C2UR28922012");
  EXPECT_EQ(cpu->ASName, "SNAP7-SERVER");
  EXPECT_EQ(cpu->Copyright, "Original Siemens Equipment");
  EXPECT_EQ(cpu->ModuleName, "CPU 315-2 PN/DP");

  auto prot = client_->GetProtection();
  ASSERT_TRUE(prot) << prot.error().What();
  EXPECT_EQ(prot->schSchal, 1u);
  EXPECT_EQ(prot->schPar, 0u);
  EXPECT_EQ(prot->schRel, 1u);
  EXPECT_EQ(prot->bartSch, 2u);
  EXPECT_EQ(prot->anlSch, 0u);

  auto cp = client_->GetCPInfo();
  ASSERT_TRUE(cp) << cp.error().What();
  EXPECT_EQ(cp->MaxPduLength, 2048);
  EXPECT_EQ(cp->MaxConnections, 1024);
  EXPECT_EQ(cp->MaxMpiRate, 12000000);
  EXPECT_EQ(cp->MaxBusRate, 187500);

  auto order = client_->GetOrderCode();
  ASSERT_TRUE(order) << order.error().What();
  // The code keeps its trailing space, unlike the names above, so callers comparing it need all 20
  // characters.
  EXPECT_EQ(order->Code, "6ES7 315-2EH14-0AB0 ");
  EXPECT_EQ(order->V1, 32);
  EXPECT_EQ(order->V2, 9);
  EXPECT_EQ(order->V3, 9);

  EXPECT_TRUE(client_->SetSessionPassword("secret"));
  EXPECT_TRUE(client_->ClearSessionPassword());
  Bytes b(4);
  auto v = client_->Read("DB2.DBW0", b);
  ASSERT_TRUE(v);
  // Read yields an optional value inside its result, so an empty one would fail here too. The word
  // at byte 0 is 0x04D2, or 1234.
  EXPECT_EQ(*v, 1234u);
}
