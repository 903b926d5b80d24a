// Fuzz entry for S7 replies. After two control bytes (the PDU length the session granted, whether
// the reply carries the request's reference, and the mode) the input is either the reply to every
// request of every client operation, or what the PLC sends on a connection: the connection
// confirm (22 bytes), the setup reply (27 bytes) and the reply to a read, over a replay link.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"
#include "support/replay_link.h"

using namespace corvane;
using namespace corvane::protocol::s7;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Answers every request with the same reply, its reference mended to the request's on demand;
// a bounded number of requests, so that an operation cannot go on without end.
class ReplayHandler final : public ClientHandler {
 public:
  ReplayHandler(std::span<const uint8_t> reply, int pdu, bool mend) : reply_(reply.begin(), reply.end()), pdu_(pdu), mend_(mend) {}
  Result<Bytes> Send(std::span<const uint8_t> request) override {
    if (++sends_ > 64) return Fail("replay: too many requests");
    Bytes r = reply_;
    if (mend_ && r.size() >= 13 && request.size() >= 13) {
      r[11] = request[11];
      r[12] = request[12];
    }
    return r;
  }
  Result<> Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
  int PDULength() const override { return pdu_; }

 private:
  Bytes reply_;
  int pdu_;
  bool mend_;
  int sends_ = 0;
};

void Operations(Client& c) {
  std::array<uint8_t, 1100> buf{};
  (void)c.AGReadDB(1, 0, 4, buf);
  (void)c.AGReadDB(1, 2, 1000, buf);  // split by the PDU length
  (void)c.AGReadMB(0, 2, buf);
  (void)c.AGReadEB(0, 1, buf);
  (void)c.AGReadAB(0, 1, buf);
  (void)c.AGReadTM(0, 3, buf);
  (void)c.AGReadCT(0, 3, buf);
  (void)c.AGWriteDB(1, 0, 4, buf);
  (void)c.AGWriteTM(0, 2, buf);
  (void)c.AGWriteCT(0, 2, buf);
  std::array<S7DataItem, 3> items{};
  items[0] = {S7AreaDB, S7WLByte, 1, 0, 4, Bytes(4), ""};
  items[1] = {S7AreaMK, S7WLWord, 0, 2, 2, Bytes(4), ""};
  items[2] = {S7AreaTM, S7WLTimer, 0, 0, 1, Bytes(2), ""};
  const size_t sizes[] = {4, 4, 2};
  if (c.AGReadMulti(items)) {
    for (size_t i = 0; i < items.size(); ++i) Check(items[i].Data.size() == sizes[i]);  // copied into, never grown
  }
  items[2] = {S7AreaDB, S7WLBit, 2, 9, 1, Bytes{1}, ""};
  (void)c.AGWriteMulti(items);
  (void)c.DBGet(1, buf, 0);
  (void)c.DBFill(1, 0x55);
  (void)c.GetAgBlockInfo(BlockDB, 1);
  (void)c.GetCPInfo();
  (void)c.GetCPUInfo();
  (void)c.GetOrderCode();
  (void)c.GetProtection();
  (void)c.PGClockWrite();
  (void)c.PGClockRead(Time::FromUnixMilli(1700000000000));
  (void)c.PGListBlocks();
  if (auto s = c.PLCGetStatus()) Check(*s == S7CpuStatusUnknown || *s == S7CpuStatusStop || *s == S7CpuStatusRun);
  (void)c.PLCColdStart();
  (void)c.PLCHotStart();
  (void)c.PLCStop();
  (void)c.SetSessionPassword("secret");
  (void)c.ClearSessionPassword();
  // Values read by address fit their width; a bit reads as its mask in the byte or 0.
  if (auto v = c.Read("DB1.DBX0.3", buf); v && *v) Check(**v == 0 || **v == 8);
  const std::pair<const char*, uint64_t> reads[] = {{"DB1.DBB4", 0xFF}, {"DB1.DBW10", 0xFFFF}, {"DB1.DBD8", 0xFFFFFFFF}};
  for (const auto& [address, most] : reads) {
    if (auto v = c.Read(address, buf); v && *v) Check(**v <= most);
  }
  (void)c.Read("T3", buf);
  (void)c.Read("C5", buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kPdu[] = {240, 480, 960, 18, 19, 30, 1, 65535};
  const int pdu = kPdu[data[0] % 8];
  const bool mend = data[0] & 0x80;
  const std::span<const uint8_t> input(data + 2, size - 2);

  if (!(data[1] & 1)) {
    auto client = NewClient(std::make_shared<ReplayHandler>(input, pdu, mend));
    Operations(*client);
    return 0;
  }

  // A connection: the PLC's three replies, cut from the input, arriving in pieces.
  std::vector<Bytes> replies;
  size_t at = 0;
  for (size_t n : {size_t{22}, size_t{27}, input.size()}) {
    const size_t take = std::min(n, input.size() - at);
    replies.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
  }
  auto link = std::make_shared<corvane::testing::ReplayLink>(std::move(replies), (data[1] >> 1) % 8);
  auto handler = std::make_shared<TCPClientHandler>(link, "replay:102", 0, 1);
  handler->SetIdleTimeout(Duration::zero());
  handler->SetTimeout(std::chrono::seconds(1));
  handler->SetLogger([](std::string_view) {});
  if (!handler->Connect()) return 0;
  Check(handler->PDULength() >= 1 && handler->PDULength() <= 65535);
  auto client = NewClient(handler);
  std::array<uint8_t, 64> buf{};
  (void)client->AGReadDB(1, 0, 4, buf);
  return 0;
}
