// DL/T 645-2007 requests and replies on bytes, over a scripted link: the golden frames, the reply
// checks in their order, the address comparison, strict BCD values with the sign bit, times,
// argument errors that send nothing, and the meter password kept out of the trace.
#include <gtest/gtest.h>

#include <mutex>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/dlt645_07/dlt645_07.h"

using namespace corvane;
using namespace corvane::protocol::dlt645_07;
using namespace std::chrono_literals;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

// Most tests queue raw replies in a Meter, call its Handler and compare both the result and the
// bytes that FakeConn recorded. Expected frames are often built with the protocol's own
// buildMessage, so the golden test, written out byte by byte, is what ties that function to the
// real format. The value tests skip the link and call ParseValue and ParseTime directly. This
// helper turns spaced hex into bytes for all of them.
Bytes H(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  // EXPECT, since ASSERT works only in functions that return void. A bad literal is reported with
  // its text and the test goes on with what was decoded.
  EXPECT_TRUE(net::DecodeHex(digits, out)) << hex;
  return out;
}

// A handler whose link is a scripted connection; one queued reply per request.
struct Meter {
  std::shared_ptr<FakeDtuServer> server = std::make_shared<FakeDtuServer>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  // Shared with the handler, which looks at it on each request: tests change the address or
  // password after construction and expect the change to count.
  std::shared_ptr<Option> option = std::make_shared<Option>();
  std::unique_ptr<Handler> h;
  std::vector<Bytes> replies;
  // Guards trace; the logger locks it for each line and a test that reads trace must lock it too.
  std::mutex trace_mu;
  std::vector<std::string> trace;
  Meter() {
    // The name has to match the one given to NewDTUClient below, as the handler finds its
    // connection through the server by that name.
    server->Register("d", conn);
    option->DTUServer = server;
    // Short, because the test with a silent meter waits this long in full.
    option->ReadTimeout = 200ms;
    // Written with the high digits first; on the wire the bytes run the other way, 66 55 44 33 22
    // 11.
    option->Address = "112233445566";
    // This lambda and the responder capture this, so a Meter has to stay where it was built.
    option->Logger = [this](std::string_view line) {
      std::lock_guard lk(trace_mu);
      trace.emplace_back(line);
    };
    h = NewDTUClient("d", option);
    conn->SetResponder([this](auto, FakeConn& c) {
      // With nothing queued the meter stays silent and the request runs into its time-out.
      if (replies.empty()) return;
      c.Feed(replies.front());
      replies.erase(replies.begin());
    });
  }
  // The last write, or no bytes if nothing was sent, so a comparison fails cleanly instead of
  // calling back() on an empty list.
  Bytes Sent() const { return conn->Writes().empty() ? Bytes{} : conn->Writes().back(); }
};

// A reply frame from meter 112233445566 with its check sum.
Bytes Answer(uint8_t control, Bytes plain, const Address& from = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) {
  // The data goes in unshifted and buildMessage adds 33H to each byte: 25 07 19 00 leaves as 58 3A
  // 4C 33.
  return buildMessage(from, control, plain);
}

}  // namespace

TEST(Dlt645Frames, GoldenReadRequestAndReplies) {
  Meter m;
  m.replies = {H("68 66 55 44 33 22 11 68 91 08 33 33 34 33 58 3A 4C 33 AC 16"),
               H("FE FE FE FE 68 66 55 44 33 22 11 68 B1 08 33 33 34 33 58 3A 4C 33 CC 16")};
  auto r = m.h->ReadData(0x00010000);
  ASSERT_TRUE(r) << r.error().What();
  // The identifier 0x00010000 travels low byte first as 00 00 01 00, shifted to 33 33 34 33. All
  // bytes from the first 68 add up to 791, which is 17H modulo 256.
  EXPECT_EQ(m.Sent(), H("68 66 55 44 33 22 11 68 11 04 33 33 34 33 17 16"));
  EXPECT_FALSE(r->more);
  EXPECT_EQ(r->value, H("25 07 19 00"));
  // Low byte first, two decimal digits per byte: 25 07 19 00 reads as 00190725. No decimal point
  // is applied; that is left to the caller.
  auto v = ParseValue(r->value);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 190725);

  // Wake-up bytes ahead of the frame are skipped; 0xB1 announces follow-up frames.
  r = m.h->ReadData(0x00010000);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->more);
  EXPECT_EQ(r->value, H("25 07 19 00"));
}

TEST(Dlt645Frames, ReadReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;
  };
  // These two frames differ from the golden reply in one byte each, so a single check must reject
  // them. The second keeps the correct sum AC.
  Bytes bad_sum = H("68 66 55 44 33 22 11 68 91 08 33 33 34 33 58 3A 4C 33 AD 16");
  Bytes bad_end = H("68 66 55 44 33 22 11 68 91 08 33 33 34 33 58 3A 4C 33 AC 17");
  // The error reply has one data byte, fewer than an identifier, so the error code must be looked
  // at before the length. The frame with code 0x94 carries the right identifier, which leaves the
  // code as its only fault. 00 01 01 00 is 0x00010100, the 65792 in the message.
  const Case cases[] = {
      {"check sum off by one", bad_sum, "checksum mismatch"},
      {"end character", bad_end,
       "invalid response format: [104 102 85 68 51 34 17 104 145 8 51 51 52 51 88 58 76 51 172 23]"},
      {"other identifier", Answer(0x91, H("00 01 01 00 25 07 19 00")),
       "response data ID mismatch: expected 65536, got 65792"},
      {"error reply", Answer(0xD1, H("02")), "response with error code: 02"},
      {"no data", Answer(0x91, {}), "response is empty"},
      {"shorter than the identifier", Answer(0x91, H("00 00 01")),
       "response data too short: 3 bytes, the identifier takes 4"},
      {"unexpected code", Answer(0x94, H("00 00 01 00")), "invalide response control code: 148"},
      // A reply of another meter on the bus (a late one, say) is not this meter's value.
      {"another meter", Answer(0x91, H("00 00 01 00 25 07 19 00"), {0x02, 0, 0, 0, 0, 0}),
       "response address mismatch: expected 112233445566, got 000000000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    m.replies = {c.reply};
    auto r = m.h->ReadData(0x00010000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
}

TEST(Dlt645Frames, WildcardAndBroadcastRequestsTakeAnyAddress) {
  const Address meter{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // The first argument is the address asked for, the second the one that answered; wildcards count
  // in the request.
  EXPECT_TRUE(AddressMatches(meter, meter));
  EXPECT_FALSE(AddressMatches(meter, {0x66, 0x55, 0x44, 0x33, 0x22, 0x12}));
  EXPECT_TRUE(AddressMatches({0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, meter));
  EXPECT_TRUE(AddressMatches({0x66, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, meter));  // abbreviated address
  // The low byte comes first, so 67 followed by AA bytes asks for addresses ending in 67, and this
  // meter ends in 66.
  EXPECT_FALSE(AddressMatches({0x67, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, meter));
  EXPECT_TRUE(AddressMatches({0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, meter));

  Meter m;
  m.option->Address = "AAAAAAAAAAAA";
  m.replies = {Answer(0x91, H("00 00 01 00 25 07 19 00"))};
  auto r = m.h->ReadData(0x00010000);
  ASSERT_TRUE(r) << r.error().What();
  const Bytes sent = m.Sent();
  // Twelve bytes of framing and four of identifier; the address fills positions 1 to 6, right
  // after the first 68.
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(Bytes(sent.begin() + 1, sent.begin() + 7), Bytes(6, 0xAA));
}

TEST(Dlt645Frames, FollowUpReadsCheckTheSequenceFirst) {
  Meter m;
  // Consumed in order, one per call. Compared with 0x92, bit 20H in 0xB2 announces more data and
  // bit 40H in 0xD2 marks an error. The last reply fits except for its sequence, 4 where 3 was
  // asked for.
  m.replies = {Answer(0x92, H("00 00 01 00 25 07 19 00 03")), Answer(0xB2, H("00 00 01 00 11 03")),
               Answer(0xD2, H("02")), Answer(0x92, H("00 00 01 00 25 07 19 00 04"))};
  auto r = m.h->ReadDataMore(0x00010000, 3);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(m.Sent(), buildMessage({0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0x12, H("00 00 01 00 03")));
  EXPECT_FALSE(r->more);
  // It must be cut off before decoding: ParseValue would take the 03 as two more leading digits
  // and give 300190725.
  EXPECT_EQ(r->value, H("25 07 19 00 03"));  // the sequence byte stays
  r = m.h->ReadDataMore(0x00010000, 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->more);
  // An error reply whose only byte is not the sequence is a sequence mismatch: that test comes first.
  r = m.h->ReadDataMore(0x00010000, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response seq mismatch");
  r = m.h->ReadDataMore(0x00010000, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "response seq mismatch");
}

TEST(Dlt645Frames, WritesAndTripCarryThePasswordButNeverTraceIt) {
  Meter m;
  m.option->Password = "123456";
  // Three writes and the trip take these in turn: accepted, refused with code 04, a read's reply
  // code that a write must not accept, and the trip accepted.
  m.replies = {Answer(0x94, {}), Answer(0xD4, H("04")), Answer(0x91, {}), Answer(0x9C, {})};
  const uint8_t value[] = {0x01, 0x02};
  ASSERT_TRUE(m.h->WriteData(0x04000401, value));
  // Identifier and password go low byte first, so 123456 becomes 56 34 12, while the value bytes
  // keep the order the caller gave.
  EXPECT_EQ(m.Sent(), buildMessage({0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0x14,
                                   H("01 04 00 04 02 56 34 12 00 00 00 00 01 02")));
  auto w = m.h->WriteData(0x04000401, value);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "response with error code: 04");
  w = m.h->WriteData(0x04000401, value);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "invalide response control code: 145");

  // Taken before the request, so the deadline can be measured against it.
  const Time before = Time::Now();
  ASSERT_TRUE(m.h->Trip());
  const Bytes trip = m.Sent();
  ASSERT_EQ(trip.size(), 12u + 16u);
  Bytes plain;
  // The data starts at 10, behind two start bytes, six address bytes, control code and length.
  // Subtracting 33H undoes the shift; the cast keeps the result modulo 256.
  for (size_t i = 10; i < 26; ++i) plain.push_back(static_cast<uint8_t>(trip[i] - 0x33));
  EXPECT_EQ(trip[8], 0x1C);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 10), H("02 56 34 12 00 00 00 00 1A 00"));
  // The validity deadline: 10 s ahead, local time, BCD.
  auto deadline = ParseTime(std::span(plain).subspan(10));
  ASSERT_TRUE(deadline) << deadline.error().What();
  const auto ahead = deadline->Sub(before);
  // The frame carries whole seconds, so up to one of the ten is lost to rounding down; the wider
  // range allows for that and for a slow run.
  EXPECT_GE(ahead, 8s);
  EXPECT_LE(ahead, 11s);

  std::lock_guard lk(m.trace_mu);
  size_t sends = 0;
  for (const auto& line : m.trace) {
    if (!line.starts_with("send ")) continue;
    ++sends;
    // The shift hides nothing from a reader, so the shifted password must be masked just as the
    // plain one would be.
    EXPECT_EQ(line.find("89 67 45"), std::string::npos) << line;  // 56 34 12 + 33H
    EXPECT_NE(line.find("** ** **"), std::string::npos) << line;
  }
  // Without this count the loop would also pass on an empty trace.
  EXPECT_EQ(sends, 4u);
}

TEST(Dlt645Frames, BadAddressOrPasswordSendsNothing) {
  struct Case {
    std::string address, password;
    bool trip;
    std::string error;
  };
  // Reads need no password, so the address cases use ReadData and the password cases Trip. Length
  // and digits are checked separately: the G and Z cases have the right length.
  const Case cases[] = {
      {"", "", false, "address is empty"},
      {"11223344556", "", false, "address length is invalid"},
      {"11223344556G", "", false, "encoding/hex: invalid byte: U+0047 'G'"},
      {"112233445566", "", true, "password length is invalid"},
      {"112233445566", "12345", true, "password length is invalid"},
      {"112233445566", "12345Z", true, "encoding/hex: invalid byte: U+005A 'Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + "/" + c.password);
    Meter m;
    m.option->Address = c.address;
    m.option->Password = c.password;
    // Stays empty if the call succeeds, which then fails the comparison below.
    std::string error;
    if (c.trip) {
      auto r = m.h->Trip();
      if (!r) error = r.error().What();
    } else {
      auto r = m.h->ReadData(0x00010000);
      if (!r) error = r.error().What();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(m.conn->Writes().empty());
  }
}

TEST(Dlt645Frames, LinkFailuresKeepTheirKind) {
  Meter m;
  m.conn->FailWrites(true);
  auto r = m.h->ReadData(0x00010000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to send read request: ")) << r.error().What();
  // The added prefix must not hide the kind of error, since callers decide by kind and not by
  // text.
  EXPECT_TRUE(net::IsNetworkError(r.error()));

  Meter silent;
  r = silent.h->ReadData(0x00010000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();

  auto none = std::make_shared<Option>();
  none->DTUServer = std::make_shared<FakeDtuServer>();
  none->Address = "112233445566";
  // Creating a client for an unregistered name succeeds; the failure shows with the first request.
  auto h = NewDTUClient("absent", none);
  r = h->ReadData(0x00010000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to send read request: dtu not connected");
  EXPECT_TRUE(r.error().Is(net::kCodeDtuNotConnected));
}

TEST(Dlt645Frames, BytesAfterTheEndAreNotTheNextReply) {
  Meter m;
  Bytes first = Answer(0x91, H("00 00 01 00 25 07 19 00"));
  Bytes stale = Answer(0x91, H("00 00 01 00 99 99 99 00"));
  // The stale frame is valid, from the same meter and for the same identifier, so no reply check
  // would reject it. Only dropping what follows the first frame keeps 99 99 99 out of the second
  // result.
  first.insert(first.end(), stale.begin(), stale.end());
  m.replies = {first, Answer(0x91, H("00 00 01 00 11 11 11 00"))};
  auto r = m.h->ReadData(0x00010000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, H("25 07 19 00"));
  r = m.h->ReadData(0x00010000);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->value, H("11 11 11 00"));
}

TEST(Dlt645Values, StrictBcdAndTheSignBit) {
  struct Case {
    Bytes bytes;
    bool is_signed;
    double want;  // NaN: refused
  };
  const double bad = std::nan("");
  // The sign is the top bit of the last byte and is removed before the digits are checked: signed
  // 34 12 80 gives -1234, and 8A leaves 0A, still no digit. Unsigned, the same 80 counts as the
  // digits 8 and 0, giving 801234. Empty input is refused, not read as zero.
  const Case cases[] = {
      {H("25 07 19 00"), false, 190725},
      {H("99 99 99 99"), false, 99999999},
      {H("00 00"), false, 0},
      {H("34 12 80"), true, -1234},         // 3-byte current, sign set
      {H("34 12 00"), true, 1234},
      {H("50 09"), true, 950},              // power factor 0.950
      {H("50 89"), true, -950},
      {H("34 12 80"), false, 801234},       // an unsigned item keeps the top digit
      {H("0A 00 00 00"), false, bad},       // A-F nibbles are not digits
      {H("00 00 1E 00"), false, bad},
      {H("00 00 00 F0"), true, -70000000},  // the sign bit set, 7 left of it
      {H("00 00 00 8A"), true, bad},
      {H("00 00 00 A0"), false, bad},
      {{}, false, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(net::HexSpaced(c.bytes));
    auto v = ParseValue(c.bytes, c.is_signed);
    if (std::isnan(c.want)) {
      EXPECT_FALSE(v) << *v;
    } else {
      ASSERT_TRUE(v) << v.error().What();
      // An exact comparison is fine, as whole numbers of eight digits fit a double without
      // rounding.
      EXPECT_EQ(*v, c.want);
    }
  }
  auto f = ParseValue(H("00 00 00 8A"), true);
  ASSERT_FALSE(f);
  // The message shows the bytes as received, with the sign bit still in 8a.
  EXPECT_EQ(f.error().What(), "invalid BCD value: 00 00 00 8a");
}

TEST(Dlt645Values, Times) {
  // Seconds first, year last; the two year digits 24 mean 2024.
  auto t = ParseTime(H("30 59 23 31 12 24"));
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(*t, Time::Local(2024, 12, 31, 23, 59, 30));
  t = ParseTime(H("30 59 23 31 12 24 77 77"));  // further bytes ignored
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::Local(2024, 12, 31, 23, 59, 30));
  t = ParseTime(H("00 00 00 01 13 24"));  // month 13 runs into the next year
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::Local(2025, 1, 1));
  auto short_time = ParseTime(H("30 59 23 31 12"));
  ASSERT_FALSE(short_time);
  EXPECT_EQ(short_time.error().What(), "data byte len should > 6");
  // 3A is no BCD byte and is refused, unlike month 13 above, whose digits are valid and simply
  // carry over.
  EXPECT_FALSE(ParseTime(H("3A 59 23 31 12 24")));
}
