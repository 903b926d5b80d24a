// FATEK requests and replies on bytes: the golden frames, the operand forms, the reply checks in
// their order, the station and command checks, argument errors that send nothing and the
// wrapping of link failures.
#include <gtest/gtest.h>

#include <functional>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/fatek/fatek.h"

using namespace corvane;
using namespace corvane::protocol::fatek;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// A frame with its check sum and ETX.
std::string Framed(std::string_view body) {
  // The body must begin with STX, since the check sum covers it. ETX is added after the sum is
  // taken and is not part of it.
  std::string f(body);
  f += checksum(f);
  f.push_back(kETX);
  return f;
}

// A handler whose link is a scripted connection; replies are queued per request.
struct Plc {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<Option> option = std::make_shared<Option>();
  std::unique_ptr<Handler> h;
  std::vector<std::string> replies;
  // The connection is registered as "d" before the client of that name is used. The responder
  // captures this object's address, so a Plc must stay where it was built. A request with no reply
  // queued gets none and runs into the 200 ms time-out.
  Plc() {
    server->Register("d", conn);
    option->DTUServer = server;
    option->ReadTimeout = 200ms;
    option->Station = 1;
    h = NewDTUClient("d", option);
    conn->SetResponder([this](auto, FakeConn& c) {
      if (replies.empty()) return;
      c.Feed(B(replies.front()));
      replies.erase(replies.begin());
    });
  }
  // The last frame written, or an empty string when nothing was sent.
  std::string Sent() const { return conn->Writes().empty() ? "" : S(conn->Writes().back()); }
};

}  // namespace

TEST(FatekFrames, GoldenRequests) {
  Plc p;
  // The literals are split after \x02 because a hex escape takes in all hex digits that follow it:
  // "\x0201460" would be one single escape.
  p.replies = {Framed("\x02" "01460" "00000000"), Framed("\x02" "01440" "0000000000000000"), Framed("\x02" "01450"),
               Framed("\x02" "01470")};
  ASSERT_TRUE(p.h->ReadWords("D", 100, 2));
  // The characters from STX to the operand add up to 612, which is 0x264; the low byte gives the
  // check sum 64.
  EXPECT_EQ(p.Sent(), "\x02" "014602D00100" "64\x03");
  // STX, two characters each for station, command and count, six for the operand, two for the
  // check sum and ETX: 16.
  EXPECT_EQ(p.Sent().size(), 16u);
  ASSERT_TRUE(p.h->ReadStatus("X", 0, 16));
  EXPECT_EQ(p.Sent(), "\x02" "014410X0000" "44\x03");
  ASSERT_TRUE(p.h->WriteStatus("Y", 1, {true}));
  EXPECT_EQ(p.Sent(), "\x02" "014501Y00011" "78\x03");
  const uint8_t bytes[] = {0x12, 0x34};
  ASSERT_TRUE(p.h->WriteWords("R", 10, bytes));
  // Two bytes make one register, so the count is 01, and the data goes out as hex text.
  EXPECT_EQ(p.Sent(), "\x02" "014701R000101234" "3C\x03");
}

TEST(FatekFrames, OperandsByOperationAndCodeLength) {
  struct Case {
    Operand kind;
    std::string area;
    uint16_t start;
    std::string want;  // empty: refused
  };
  // The number is padded so that an accepted operand has a fixed length for its kind: 5 characters
  // for a status, 6 for words, 7 for double words. So D takes five digits and WM four, DD five and
  // DWM four. A code that is valid for one kind is refused for another, as DWM is for words.
  const Case cases[] = {
      {Operand::Status, "X", 0, "X0000"},     {Operand::Status, "M", 1234, "M1234"},
      {Operand::Status, "WM", 0, ""},         {Operand::Words, "D", 100, "D00100"},
      {Operand::Words, "WM", 8, "WM0008"},    {Operand::Words, "RT", 5, "RT0005"},
      {Operand::Words, "DWM", 16, ""},        {Operand::DWords, "DWM", 16, "DWM0016"},
      {Operand::DWords, "DD", 10, "DD00010"}, {Operand::DWords, "D", 10, ""},
      {Operand::Words, "", 1, ""},            {Operand::DWords, "DWXX", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = operand(c.kind, c.area, c.start);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.area;
      EXPECT_EQ(r.error().What(), "invalid area code: " + c.area);
    } else {
      ASSERT_TRUE(r) << c.area;
      EXPECT_EQ(*r, c.want);
    }
  }
  // Counts above 255 take more digits; a station is two upper-case hex digits.
  Plc p;
  p.option->Station = 0xAB;
  p.replies = {Framed("\x02" "AB440")};
  (void)p.h->ReadStatus("M", 0, 300);
  // The count 300 is 0x12C and goes out as the three characters 12C. The result of the read is
  // dropped because just the request matters here.
  EXPECT_EQ(p.Sent(), Framed("\x02" "AB4412CM0000"));
}

// Several replies break more than one rule, and the error text shows which check came first.
// Changing STX to X also spoils the check sum, yet the format is reported; the 8-character reply
// with code 4 fails on its check sum before its error code is looked at.
TEST(FatekReplies, ChecksInTheirOrder) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::string good = Framed("\x02" "014601234" "0056");
  std::string bad_sum = good;
  // The last character is ETX, so this is the second check sum digit. Swapping it for 0 or 1 makes
  // sure that it differs from the right one.
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  const Case cases[] = {
      {"\x02" "01460\x03", "invalid response length: 7"},
      {"\x02" "01460" "A\x03", "invalid response length: 8"},  // 8 characters, error code 0
      // 8 characters with another error code pass the length check and fail the next one.
      {"\x02" "01464" "X\x03", "checksum mismatch: expected " + checksum("\x02" "0146") + ", got 4X"},
      {"X" + good.substr(1), "invalid response format: X0146012340056" + good.substr(good.size() - 3, 2) + "\\x03"},
      {bad_sum, "checksum mismatch: expected " + good.substr(good.size() - 3, 2) + ", got " +
                    bad_sum.substr(bad_sum.size() - 3, 2)},
      {Framed("\x02" "01464"), "response with error code: 4"},
      {Framed("\x02" "02460"), "invalid station: 02"},
      {Framed("\x02" "01470"), "invalid response from server: commond error 47"},
      {good, ""},
  };
  for (const auto& c : cases) {
    Plc p;
    p.replies = {c.reply};
    auto r = p.h->ReadWords("D", 0, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, (Bytes{0x12, 0x34, 0x00, 0x56}));
    } else {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.reply);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
  // The parsed reply keeps station and command as text, and data starts after the error code,
  // without check sum or ETX.
  auto r = parseResponse(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->station, "01");
  EXPECT_EQ(r->command, "46");
  EXPECT_EQ(r->data, "12340056");
}

TEST(FatekReplies, DataOfEachOperation) {
  Plc p;
  // Discretes come as one character per point, registers as four hex digits. 12G4 has the right
  // length for one register, so it passes the length check and is refused by the hex decoding.
  p.replies = {Framed("\x02" "01440" "10011"), Framed("\x02" "01460" "1234ABCD"), Framed("\x02" "01460" "12G4")};
  auto flags = p.h->ReadStatus("Y", 0, 5);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{true, false, false, true, true}));
  // A 32-bit register is eight digits, the high word first.
  auto d = p.h->ReadDWords("DD", 0, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Bytes{0x12, 0x34, 0xAB, 0xCD}));
  EXPECT_EQ(p.Sent(), Framed("\x02" "014601DD00000"));
  EXPECT_EQ(p.h->ReadWords("R", 0, 1).error().What(), "encoding/hex: invalid byte: U+0047 'G'");
}

TEST(FatekReplies, DataOfAnotherLengthIsRefused) {
  // What a late reply to another request looks like: well formed, same station and command.
  // The error text of a read ("" when it succeeded).
  using Read = std::function<std::string(Handler&)>;
  // Turns results of different types into one comparable text, so that reads of words, double
  // words and discretes fit in one table.
  auto text = [](const auto& r) { return r ? std::string() : r.error().What(); };
  const Read words = [&](Handler& h) { return text(h.ReadWords("R", 0, 1)); };
  const Read dwords = [&](Handler& h) { return text(h.ReadDWords("DR", 0, 1)); };
  const Read status = [&](Handler& h) { return text(h.ReadStatus("M", 0, 4)); };
  struct Case {
    std::string reply;
    Read read;
    std::string error;
  };
  // The expected length follows from the request: four digits for one register, eight for one
  // double word, one character for each of the four discretes. Too long is refused just like too
  // short.
  const Case cases[] = {
      {"\x02" "01460" "123", words, "invalid response data length: expected 4, got 3"},
      {"\x02" "01460" "12345678", words, "invalid response data length: expected 4, got 8"},
      {"\x02" "01460" "1234", dwords, "invalid response data length: expected 8, got 4"},
      {"\x02" "01440" "101", status, "invalid response data length: expected 4, got 3"},
  };
  for (const auto& c : cases) {
    Plc p;
    p.replies = {Framed(c.reply)};
    EXPECT_EQ(c.read(*p.h), c.error) << c.reply;
  }
}

TEST(FatekArguments, RefusedBeforeAnythingIsSent) {
  Plc p;
  const uint8_t three[] = {1, 2, 3};
  // Six bytes would be three whole registers, but a double-word write needs a multiple of four.
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(p.h->WriteWords("R", 0, three).error().What(), "invalid length of values: 3");
  EXPECT_EQ(p.h->WriteDWords("DR", 0, six).error().What(), "invalid length of values: 6");
  EXPECT_EQ(p.h->ReadWords("DWM", 0, 1).error().What(), "invalid area code: DWM");
  EXPECT_EQ(p.h->WriteStatus("WY", 0, {true}).error().What(), "invalid area code: WY");
  EXPECT_TRUE(p.conn->Writes().empty());
  // A double-word write counts 32-bit registers, eight digits each.
  const uint8_t eight[] = {0, 1, 0x86, 0xA0, 0, 0, 0, 7};
  p.replies = {Framed("\x02" "01470")};
  ASSERT_TRUE(p.h->WriteDWords("DD", 10, eight));
  // Eight bytes are two 32-bit registers, so the count is 02; the first value, 0x000186A0, is
  // 100000.
  EXPECT_EQ(p.Sent(), Framed("\x02" "014702DD00010000186A000000007"));
}

TEST(FatekLink, FailuresAreWrappedWithTheirKind) {
  auto server = std::make_shared<FakeDtuServer>();
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = 100ms;
  // No connection is registered under this name, so the request fails while being sent.
  auto h = NewDTUClient("none", option);
  auto r = h->ReadWords("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");
  // The added prefix must not hide the cause: callers can still tell by the code that the modem is
  // not connected.
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
  auto w = h->WriteStatus("Y", 0, {true});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "failed to send write request: dtu not connected");

  // A silent station: the reply's time-out comes back unchanged, a time-out.
  Plc p;
  // No reply is queued, so the request goes out and the wait for the answer times out.
  r = p.h->ReadWords("D", 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
  // The prefix belongs to failures of sending; here the request did leave.
  EXPECT_FALSE(r.error().What().starts_with("failed to send"));
}
