// The client and its link against a scripted peer: connection and PDU negotiation, requests split
// by the PDU length, reply checks (references, return codes, short replies, TPKT lengths), timers
// and counters, multi-item limits, the frames of the further services and their reply checks.
#include <gtest/gtest.h>

#include "protocol/s7/helper.h"
#include "protocol/s7/s7.h"
#include "protocol/s7/transport.h"
#include "protocol/s7/fake_plc.h"

using namespace corvane;
using namespace corvane::protocol::s7;
using namespace corvane::protocol::s7::testing;
using namespace std::chrono_literals;

namespace {

// A client on a connected handler, ready for one service test. The peer is declared first, so it
// is destroyed last, after the handler and client that talk to it.
struct Connected {
  FakePlc plc;
  std::shared_ptr<TCPClientHandler> handler;
  std::unique_ptr<Client> client;
  // Failures here are reported with EXPECT because the ASSERT macros return from the function,
  // which a constructor does not allow. A failed connect therefore shows up first here and then
  // again in the test body.
  explicit Connected(unsigned pdu = 480) : plc(pdu) {
    handler = plc.Handler();
    // Short, because a test whose peer stays silent has to wait out the whole time-out.
    handler->SetTimeout(300ms);
    auto r = handler->Connect();
    EXPECT_TRUE(r) << r.error().What();
    client = NewClient(handler);
    // Drops the connection request and the PDU negotiation from the log, so Requests()[0] is the
    // first frame of the service under test.
    plc.ClearLog();
  }
};

// Neighbouring bytes differ by 7 and a value returns only after 256 bytes, so data taken from a
// slightly wrong offset does not compare equal. Byte i does not depend on n: index 10 is 73 in a
// pattern of any length above 10.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

}  // namespace

// The peer grants 240 although the handler asks for 480, so the two numbers cannot be mixed up:
// the request must carry 480 and PDULength() must return what came back.
TEST(S7Connect, SendsTheTsapsAndKeepsTheGrantedPdu) {
  FakePlc plc(240);
  auto h = plc.Handler(1, 2);
  ASSERT_TRUE(h->Connect());
  auto reqs = plc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A COTP connection request (0xE0) of 22 bytes. The local TSAP (C1) is 01 00. The remote one
  // (C2) ends in 0x22, which is 1 * 0x20 + 2, the usual S7 coding of rack 1 and slot 2.
  EXPECT_EQ(reqs[0], H("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 03 22"));
  EXPECT_EQ(reqs[1], SetupCommunication(480));
  EXPECT_EQ(h->PDULength(), 240);
  // 0xF0 is the COTP data type of the setup reply, the last frame received. The confirmation
  // before it had type 0xD0.
  EXPECT_EQ(h->transporter.LastPDUType(), 0xF0);
}

TEST(S7Connect, RefusedIsoConnectionsAndNegotiations) {
  // An override gets the request and the reply the peer would normally give. Byte 5 of the request
  // is 0xE0 only in the ISO step, which is how a case spoils one step and leaves the other intact.
  // An empty code means that the error has a text but no numeric code.
  struct Case {
    const char* name;
    FakePlc::Override reply;
    std::string want;
    std::optional<int64_t> code;
  } cases[] = {
      {"short confirm",
       [](const Bytes& req, const Bytes& n) -> std::optional<Bytes> {
         // One byte less than a full confirmation, with the TPKT length lowered to 21 to match, so
         // the frame arrives whole and is refused for its size.
         if (req[5] == 0xE0) return H("03 00 00 15 10 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 03");
         return n;
       },
       "ISO : Invalid PDU received", 0x30000},
      {"not a confirm",
       [](const Bytes& req, const Bytes& n) -> std::optional<Bytes> {
         // The right size, but the COTP type is 0x80 instead of 0xD0, so this must fail on the
         // type check.
         if (req[5] == 0xE0) return H("03 00 00 16 11 80 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 03 01");
         return n;
       },
       "errIsoConnect", std::nullopt},
      {"setup of 28 bytes",
       [](const Bytes& req, const Bytes& n) -> std::optional<Bytes> {
         if (req[5] != 0xE0) {
           Bytes b = n;
           b.push_back(0);
           // The length field has to grow with the added byte. Otherwise the reader would stop
           // after 27 bytes and take the reply for a good one.
           Put16(b, 2, 28);
           return b;
         }
         return n;
       },
       "CLI : Error in PDU negotiation", 0x100000},
      {"setup refused",
       [](const Bytes& req, const Bytes& n) -> std::optional<Bytes> {
         Bytes b = n;
         // Byte 18 is the second error byte of the S7 reply header. The rest of the reply still
         // looks like a normal grant, so the error bytes have to be checked before the PDU length
         // is used.
         if (req[5] != 0xE0) b[18] = 0x04;
         return b;
       },
       "CLI : Error in PDU negotiation", 0x100000},
      {"granted nothing",
       [](const Bytes& req, const Bytes&) -> std::optional<Bytes> {
         // A well-formed reply that grants a PDU length of 0 counts as a failed negotiation, since
         // no request could be sized by it.
         return req[5] == 0xE0 ? ConnectionConfirm() : SetupReply(0);
       },
       "CLI : Error in PDU negotiation", 0x100000},
  };
  for (auto& c : cases) {
    FakePlc plc;
    plc.SetOverride(c.reply);
    auto h = plc.Handler();
    auto r = h->Connect();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().What(), c.want) << c.name;
    EXPECT_EQ(AsCommError(r.error()), c.code) << c.name;
    // The TCP connection stays; the next Connect redoes the ISO steps on it.
    EXPECT_TRUE(h->IsConnected()) << c.name;
    plc.SetOverride({});
    EXPECT_TRUE(h->Connect()) << c.name;
    // One dial for two Connect calls shows that the second call used the open TCP connection
    // again.
    EXPECT_EQ(plc.Link()->Dials(), 1) << c.name;
  }
}

// A read reply has 18 bytes of overhead inside the PDU and a write request has 35. At PDU 240 that
// leaves 222 data bytes per read and 205 per write, so 300 bytes split into 222 + 78 and 205 + 95.
TEST(S7Area, ReadsAndWritesSplitByTheNegotiatedPdu) {
  Connected c(240);
  Bytes& db = c.plc.Area(0x84, 5);
  db = Pattern(400);
  Bytes got(300);
  ASSERT_TRUE(c.client->AGReadDB(5, 10, 300, got));
  EXPECT_EQ(got, Bytes(db.begin() + 10, db.begin() + 310));
  auto jobs = c.plc.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].count, 222u);
  // Byte areas are addressed in bits, so byte 10 goes out as 80. The second part starts at byte 10
  // + 222 = 232.
  EXPECT_EQ(jobs[0].address, 10u * 8);
  EXPECT_EQ(jobs[1].count, 78u);
  EXPECT_EQ(jobs[1].address, 232u * 8);
  EXPECT_EQ(jobs[0].db, 5u);
  EXPECT_EQ(jobs[0].wordLen, 0x02);
  EXPECT_EQ(jobs[1].ref, jobs[0].ref + 1);

  c.plc.ClearLog();
  Bytes data = Pattern(300);
  // The block already holds Pattern(300) in its first 300 bytes, so writing the same data would
  // pass even if nothing was stored. Reversed, the data differs from the old content at every
  // index.
  std::reverse(data.begin(), data.end());
  ASSERT_TRUE(c.client->AGWriteDB(5, 0, 300, data));
  jobs = c.plc.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].count, 205u);
  // Transport 0x04 gives its length in bits, so 205 bytes are announced as 1640.
  EXPECT_EQ(jobs[0].length, 205u * 8);
  EXPECT_EQ(jobs[0].transport, 0x04);
  EXPECT_EQ(jobs[1].count, 95u);
  EXPECT_EQ(jobs[1].address, 205u * 8);
  EXPECT_EQ(Bytes(db.begin(), db.begin() + 300), data);
  // The whole write request of the second part: 35 header bytes and the data.
  auto reqs = c.plc.Requests();
  ASSERT_EQ(reqs[1].size(), 35u + 95);
  // The numbers of the second part: frame length 0x82 = 130 = 35 + 95, data length 0x63 = 99 (the
  // data and its 4-byte item header), count 0x5F = 95, address 0x668 = 205 * 8 and bit length
  // 0x2F8 = 95 * 8.
  EXPECT_EQ(Bytes(reqs[1].begin(), reqs[1].begin() + 35),
            [&] {
              Bytes h = H("03 00 00 82 02 F0 80 32 01 00 00 00 00 00 0E 00 63 05 01 12 0A 10 02 00 5F 00 05 84 00 06 68 "
                          "00 04 02 F8");
              // The reference depends on how many requests the client has sent before, so it is
              // copied from the parsed job instead of being fixed in the expected bytes.
              Put16(h, 11, jobs[1].ref);
              return h;
            }());
}

// Timers and counters take two bytes per element on the wire but one byte per element in the
// caller's buffer. A read keeps the first byte of each pair, and a write sends the given byte
// followed by 0.
TEST(S7Area, AreasTimersAndCounters) {
  Connected c;
  c.plc.Area(0x83) = Bytes{0x55, 0x01, 0x02};
  c.plc.Area(0x81) = Bytes{0x80};
  c.plc.Area(0x82) = Bytes{0, 0, 0, 0, 0x3C};
  c.plc.Area(0x1D) = H("12 34 56 78");
  c.plc.Area(0x1C) = H("00 05 00 07 00 09");
  Bytes b(4);
  ASSERT_TRUE(c.client->AGReadMB(1, 2, b));
  EXPECT_EQ(b[0], 0x01);
  ASSERT_TRUE(c.client->AGReadEB(0, 1, b));
  EXPECT_EQ(b[0], 0x80);
  ASSERT_TRUE(c.client->AGReadAB(4, 1, b));
  EXPECT_EQ(b[0], 0x3C);
  ASSERT_TRUE(c.client->AGReadTM(0, 2, b));
  // Timers 0 and 1 are 12 34 and 56 78, so the buffer receives 0x12 and 0x56.
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x56);
  ASSERT_TRUE(c.client->AGReadCT(1, 2, b));
  EXPECT_EQ(b[0], 0x00);
  auto jobs = c.plc.Jobs();
  EXPECT_EQ(jobs[0].area, 0x83);
  EXPECT_EQ(jobs[1].area, 0x81);
  EXPECT_EQ(jobs[2].area, 0x82);
  EXPECT_EQ(jobs[3].wordLen, 29);
  EXPECT_EQ(jobs[3].address, 0u);  // timers are addressed by element
  EXPECT_EQ(jobs[4].wordLen, 28);
  EXPECT_EQ(jobs[4].address, 1u);

  c.plc.ClearLog();
  ASSERT_TRUE(c.client->AGWriteTM(1, 1, Bytes{0x42}));
  // Timer 1 was 56 78. The single byte 0x42 replaces the pair with 42 00 and leaves timer 0 alone.
  EXPECT_EQ(c.plc.Area(0x1D), H("12 34 42 00"));
  ASSERT_TRUE(c.client->AGWriteCT(2, 1, Bytes{0x11}));
  EXPECT_EQ(c.plc.Area(0x1C), H("00 05 00 07 11 00"));
  jobs = c.plc.Jobs();
  EXPECT_EQ(jobs[0].transport, 0x09);
  // Transport 0x09 counts its length in bytes, so one element gives 2 here, where transport 0x04
  // would announce 16 bits.
  EXPECT_EQ(jobs[0].length, 2u);
  EXPECT_EQ(jobs[1].transport, 0x09);
  EXPECT_EQ(jobs[1].length, 2u);

  // 240 timers take two requests at PDU 480: (480 - 18) / 2 = 231 per request.
  c.plc.Area(0x1D) = Pattern(480);
  c.plc.ClearLog();
  Bytes t(240);
  ASSERT_TRUE(c.client->AGReadTM(0, 240, t));
  jobs = c.plc.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].count, 231u);
  EXPECT_EQ(jobs[1].count, 9u);
  EXPECT_EQ(jobs[1].address, 231u);
  // Buffer index 231 is the first element of the second request. Timer 231 starts at area byte
  // 462, so this fails if the second part is stored at a byte offset instead of an element offset.
  EXPECT_EQ(t[231], Pattern(480)[462]);
}

// The overrides echo the reference from bytes 11 and 12 of the request, so a case fails for the
// reason it names and not for a wrong reference. The reference case adds 1 on purpose.
TEST(S7Area, RefusedItemsAndBadReplies) {
  Connected c;
  c.plc.Area(0x84, 1) = Pattern(16);
  Bytes b(16);
  struct Case {
    const char* name;
    FakePlc::Override reply;
    std::string want;
    std::optional<int64_t> code;
  } reads[] = {
      {"item not available", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11), {}, 0x0A); },
       "CPU : Item not available", 0xC00000},
      {"out of range", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11), {}, 0x05); },
       "CPU : Address out of range", 0x900000},
      {"reserved code", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11), {}, 0x00); }, "OK", 0},
      {"other code", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11), {}, 0x03); },
       "CLI : function refused by CPU (Unknown error)", 0x2300000},
      {"reference", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11) + 1, Bytes(4)); },
       "CLI : invalid CPU answer", 0x800000},
      {"fewer data bytes than asked", [](const Bytes& q, const Bytes&) { return ReadReply(Get16(q, 11), Bytes(3)); },
       "CLI : Partial data read", 0x2100000},
      {"no item header",
       [](const Bytes& q, const Bytes&) {
         // Byte 21 holds the item's return code and is the last byte left, with the rest of the
         // 4-byte item header cut off. The size has to be checked first: the result is the buffer
         // error, not the "Item not available" that 0x0A would give.
         Bytes r = ReadReply(Get16(q, 11), {}, 0x0A);
         r.resize(22);
         Put16(r, 2, 22);
         return r;
       },
       "ISO : Invalid Buffer passed to Send/Receive", 0x40000},
      {"header exception",
       [](const Bytes& q, const Bytes&) {
         Bytes r = ReadReply(Get16(q, 11), Bytes(4));
         // Bytes 1, 10 and 11 together turn the reply into an exception with code 5. Byte 11 is
         // also the high byte of the reference, so the reference no longer matches, and the
         // expected text shows that the exception is recognised before references are compared.
         r[1] = 3;
         r[10] = 0x00;
         r[11] = 0x05;
         return r;
       },
       "S7: exception (the desired address is beyond limit for this PLC)'", std::nullopt},
  };
  for (auto& rc : reads) {
    c.plc.SetOverride(rc.reply);
    auto r = c.client->AGReadDB(1, 0, 4, b);
    // The "reserved code" case matters here: return code 0x00 yields an error with the text "OK"
    // and code 0. A caller has to test the result itself and cannot take code 0 for success.
    ASSERT_FALSE(r) << rc.name;
    EXPECT_EQ(r.error().What(), rc.want) << rc.name;
    EXPECT_EQ(AsCommError(r.error()), rc.code) << rc.name;
  }

  // A refused write carries only its text.
  c.plc.SetOverride([](const Bytes& q, const Bytes&) { return WriteReply(Get16(q, 11), 0x05); });
  auto w = c.client->AGWriteDB(1, 0, 2, Bytes{1, 2});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "CPU : Address out of range");
  EXPECT_FALSE(AsCommError(w.error()));
  c.plc.SetOverride([](const Bytes& q, const Bytes&) {
    Bytes r = WriteReply(Get16(q, 11));
    r.push_back(0);
    // A write reply normally has 22 bytes. The length field is raised with the extra byte so that
    // the frame is read whole and the exact size check refuses it.
    Put16(r, 2, 23);
    return r;
  });
  EXPECT_EQ(AsCommError(c.client->AGWriteDB(1, 0, 2, Bytes{1, 2}).error()), 0x30000);
  c.plc.SetOverride([](const Bytes& q, const Bytes&) { return WriteReply(Get16(q, 11) ^ 0x10); });
  EXPECT_EQ(AsCommError(c.client->AGWriteDB(1, 0, 2, Bytes{1, 2}).error()), 0x800000);

  // Arguments the request cannot carry are refused before anything is sent.
  c.plc.SetOverride({});
  c.plc.ClearLog();
  // 17 bytes do not fit the 16-byte buffer. The three calls after this break limits of the request
  // itself: a negative start, a DB number above 65535, and byte 0x200000, whose bit address
  // 0x1000000 no longer fits in 24 bits.
  EXPECT_EQ(AsCommError(c.client->AGReadDB(1, 0, 17, b).error()), 0x2200000);
  EXPECT_EQ(AsCommError(c.client->AGReadDB(1, -1, 4, b).error()), 0x200000);
  EXPECT_EQ(AsCommError(c.client->AGReadDB(70000, 0, 4, b).error()), 0x200000);
  EXPECT_EQ(AsCommError(c.client->AGReadDB(1, 0x200000, 4, b).error()), 0x200000);
  EXPECT_TRUE(c.plc.Requests().empty());
}

TEST(S7Area, PduReferencesCountUpPerRequest) {
  Connected c;
  c.plc.Area(0x84, 1) = Pattern(8);
  Bytes b(1);
  // Each one-byte read fits in a single request, so three calls use exactly three references.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.client->AGReadDB(1, 0, 1, b));
  auto jobs = c.plc.Jobs();
  EXPECT_EQ(jobs[0].ref, 1u);
  EXPECT_EQ(jobs[1].ref, 2u);
  EXPECT_EQ(jobs[2].ref, 3u);
  // A new client over the same handler starts again at 1.
  c.plc.ClearLog();
  ASSERT_TRUE(NewClient(c.handler)->AGReadDB(1, 0, 1, b));
  EXPECT_EQ(c.plc.Jobs()[0].ref, 1u);
}

TEST(S7Area, PduReferenceWrapsAfter7FFF) {
  // A handler that answers every read at once with the reference it was sent.
  struct Echo : ClientHandler {
    std::vector<unsigned> refs;
    Result<Bytes> Send(std::span<const uint8_t> req) override {
      Bytes q(req.begin(), req.end());
      refs.push_back(Get16(q, 11));
      return ReadReply(Get16(q, 11), Bytes(1));
    }
    Result<> Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
    // Must leave room for at least one byte after the 18 bytes of read overhead, or the client
    // refuses the read before calling Send.
    int PDULength() const override { return 480; }
  };
  auto echo = std::make_shared<Echo>();
  auto client = NewClient(echo);
  Bytes b(1);
  // 32769 reads use references 1 to 0x7FFF, then 1 and 2. The counter skips 0 when it wraps, so
  // index 0x7FFE holds 0x7FFF and index 0x7FFF holds 1.
  for (int i = 0; i < 0x7FFF + 2; ++i) ASSERT_TRUE(client->AGReadMB(0, 1, b)) << i;
  EXPECT_EQ(echo->refs.front(), 1u);
  EXPECT_EQ(echo->refs[0x7FFE], 0x7FFFu);
  EXPECT_EQ(echo->refs[0x7FFF], 1u);
  EXPECT_EQ(echo->refs.back(), 2u);
}

TEST(S7Area, PduTooSmallForOneElementFailsWithoutSending) {
  // The values sit on both sides of the two overheads: 18 leaves no byte for a read and 19 leaves
  // one, 35 leaves no byte for a write and 36 leaves one. At the larger value of each pair the 4
  // bytes still get through, one per request.
  for (unsigned pdu : {18u, 19u, 35u, 36u}) {
    Connected c(pdu);
    c.plc.Area(0x84, 1) = Pattern(8);
    Bytes b(4);
    auto r = c.client->AGReadDB(1, 0, 4, b);
    auto w = c.client->AGWriteDB(1, 0, 4, b);
    EXPECT_EQ(r.has_value(), pdu >= 19) << pdu;
    EXPECT_EQ(w.has_value(), pdu >= 36) << pdu;
    if (!r) {
      EXPECT_EQ(AsCommError(r.error()), 0x700000);
    }
    if (!w) {
      EXPECT_EQ(AsCommError(w.error()), 0x700000);
    }
  }
  // Timers need two bytes per element: PDU 19 is too small, 20 holds one per request.
  Connected c(19);
  Bytes b(2);
  EXPECT_EQ(AsCommError(c.client->AGReadTM(0, 1, b).error()), 0x700000);
}

TEST(S7Link, TpktFramesOfWrongLengthAndEmptyUnits) {
  Connected c;
  c.plc.Area(0x84, 1) = Pattern(8);
  Bytes b(4);
  // An empty data unit before the reply is skipped.
  c.plc.SetOverride([](const Bytes&, const Bytes& n) {
    // A 7-byte TPKT frame that holds only the COTP data header. It is put in front of the real
    // reply, so both frames arrive for one request and the reader has to go on to the second.
    Bytes r = H("03 00 00 07 02 F0 00");
    r.insert(r.end(), n.begin(), n.end());
    return r;
  });
  const Bytes p8 = Pattern(8);
  ASSERT_TRUE(c.client->AGReadDB(1, 0, 4, b));
  EXPECT_EQ(b, Bytes(p8.begin(), p8.begin() + 4));

  // 10 and 15 are too short for a reply, and 488 is one more than PDU 480 plus the 7 bytes of TPKT
  // and COTP header. The rounds share one connection, so bytes left over from one round must not
  // disturb the next.
  for (unsigned length : {10u, 15u, 488u, 600u}) {
    c.plc.SetOverride([length](const Bytes&, const Bytes&) {
      // At least 16 bytes are sent even when the length field says less, so a short length is
      // refused for its value and not because the reader runs out of data.
      Bytes r(std::max(length, 16u), 0);
      r[0] = 3;
      Put16(r, 2, length);
      return r;
    });
    auto r = c.client->AGReadDB(1, 0, 4, b);
    ASSERT_FALSE(r) << length;
    EXPECT_EQ(r.error().What(), "invalid pdu") << length;
  }
  // The bytes left of a refused frame are drained before the next exchange.
  c.plc.SetOverride({});
  ASSERT_TRUE(c.client->AGReadDB(1, 4, 4, b)) << "after a refused frame";
  EXPECT_EQ(b, Bytes(p8.begin() + 4, p8.end()));

  // No reply: a network time-out.
  c.plc.SetOverride([](const Bytes&, const Bytes&) { return std::nullopt; });
  auto r = c.client->AGReadDB(1, 0, 4, b);
  ASSERT_FALSE(r);
  // The override returns no reply, so the 300 ms set in Connected run out. The error must still be
  // recognisable as a time-out to callers that treat it differently from a bad reply.
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().What();
}

TEST(S7Link, SendWithoutConnectionAndEmptyReplies) {
  FakePlc plc;
  auto h = plc.Handler();
  Bytes one(1);
  // The handler exists but Connect was never called. Send has to report this as an error instead
  // of using a missing connection.
  auto r = NewClient(h)->AGReadMB(0, 1, one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Connection to address 127.0.0.1:102 is null");

  // A handler that answers nothing at all.
  struct Empty : ClientHandler {
    // Send succeeds with zero bytes, so the client has to check for an empty reply before it looks
    // at any header byte.
    Result<Bytes> Send(std::span<const uint8_t>) override { return Bytes{}; }
    Result<> Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
    int PDULength() const override { return 480; }
  };
  Bytes b(1);
  auto e = NewClient(std::make_shared<Empty>())->AGReadMB(0, 1, b);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().What(), "s7: response data is empty");
}

// The first checks run before anything is sent: 21 items exceed the limit of 20 for reads and
// writes alike, and a counter item is refused in a multi-item write.
TEST(S7Multi, ItemLimitsAndRefusedCounters) {
  Connected c;
  std::vector<S7DataItem> items(21, S7DataItem{S7AreaMK, S7WLByte, 0, 0, 1, Bytes(1), ""});
  auto r = c.client->AGReadMulti(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "CLI : too may items (>20) in multi read/write");
  EXPECT_EQ(AsCommError(c.client->AGWriteMulti(items).error()), 0x400000);
  std::vector<S7DataItem> counters{{S7AreaCT, S7WLCounter, 0, 0, 1, Bytes(2), ""}};
  EXPECT_EQ(c.client->AGWriteMulti(counters).error().What(), "CLI : invalid WordLength");
  EXPECT_TRUE(c.plc.Requests().empty());

  // 20 items fit in one request when the PDU allows: 19 + 20 × 12 = 259 bytes.
  items.resize(20);
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    Bytes r = H("03 00 00 00 02 F0 80 32 03 00 00 05 00 00 02 00 00 00 00 04 14");
    // Each item is a return code, a transport, a length of 8 bits, one data byte and a fill byte
    // to an even size. The last item has no fill byte, which is why the reply is cut by one
    // afterwards.
    for (int i = 0; i < 20; ++i) r.insert(r.end(), {0xFF, 0x04, 0x00, 0x08, static_cast<uint8_t>(i), 0x00});
    r.resize(r.size() - 1);
    // The header was written with length 0, so the real size of 21 + 20 * 6 - 1 = 140 bytes is
    // filled in at the end.
    Put16(r, 2, static_cast<unsigned>(r.size()));
    return r;
  });
  ASSERT_TRUE(c.client->AGReadMulti(items));
  EXPECT_EQ(c.plc.Requests()[0].size(), 259u);
  EXPECT_EQ(items[19].Data[0], 19);
  EXPECT_EQ(items[19].Error, "");
  // Above the PDU: refused before sending.
  Connected small(240);
  // The same 20 items make a request of 259 bytes, which a PDU of 240 cannot carry. Multi-item
  // requests are not split as single reads are.
  EXPECT_EQ(AsCommError(small.client->AGReadMulti(items).error()), 0x700000);
  EXPECT_TRUE(small.plc.Requests().empty());
}

TEST(S7Multi, ReadRequestAndPerItemResults) {
  Connected c;
  // The errors start as "x" so that a successful item has to clear its old text. Amounts and
  // buffers differ on purpose: the third item asks for 3 bytes but has room for 2.
  std::vector<S7DataItem> items{{S7AreaDB, S7WLWord, 3, 2, 2, Bytes(4), "x"},
                                {S7AreaMK, S7WLBit, 9, 21, 1, Bytes(1), "x"},
                                {S7AreaDB, S7WLByte, 4, 0, 3, Bytes(2), "x"},
                                {S7AreaTM, S7WLTimer, 0, 5, 1, Bytes(2), "x"}};
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    return H("03 00 00 2F 02 F0 80 32 03 00 00 05 00 00 02 00 1A 00 00 04 04 | FF 04 00 20 01 02 03 04 |"
             " FF 03 00 01 01 00 | FF 04 00 18 0A 0B 0C 00 | 0A 00 00 00");
  });
  // The call succeeds although the last item was refused. Callers have to look at the Error of
  // each item as well as at the result.
  ASSERT_TRUE(c.client->AGReadMulti(items));
  // Each item takes 12 bytes, so 19 + 4 * 12 = 67 = 0x43. Word 2 goes out as bit address 16, while
  // bit 21 and timer 5 go out unchanged. The DB number 9 given for area 0x83 is sent as 0.
  EXPECT_EQ(c.plc.Requests()[0],
            H("03 00 00 43 02 F0 80 32 01 00 00 05 00 00 32 00 00 04 04"
              " 12 0A 10 04 00 02 00 03 84 00 00 10"
              " 12 0A 10 01 00 01 00 00 83 00 00 15"
              " 12 0A 10 02 00 03 00 04 84 00 00 00"
              " 12 0A 10 1D 00 01 00 00 1D 00 00 05"));
  EXPECT_EQ(items[0].Data, H("01 02 03 04"));
  EXPECT_EQ(items[0].Error, "");
  EXPECT_EQ(items[1].Data, H("01"));
  EXPECT_EQ(items[2].Data, H("0A 0B"));  // at most what Data holds
  // The third item's 3 bytes are followed by a fill byte. This item is only found if the position
  // advances by the length in the reply, rounded up to even, and not by the 2 bytes that were
  // kept.
  EXPECT_EQ(items[3].Error, "CPU : Item not available");

  // A reply that ends inside an item: that item and the ones after it read partially.
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    return H("03 00 00 1E 02 F0 80 32 03 00 00 05 00 00 02 00 09 00 00 04 02 | FF 04 00 20 01 02 03 04 | FF");
  });
  std::vector<S7DataItem> two{items[0], items[2]};
  ASSERT_TRUE(c.client->AGReadMulti(two));
  // The reply announces two items but ends after the return code of the second. The complete first
  // item remains usable, so the shortage is noted on the item and the call itself succeeds.
  EXPECT_EQ(two[1].Error, "CLI : Partial data read");
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    return H("03 00 00 16 02 F0 80 32 03 00 00 05 00 00 02 00 01 00 00 04 03 | 0A");
  });
  // The reply counts 3 items where 2 were asked. Results can no longer be matched to items, so the
  // whole call fails.
  EXPECT_EQ(AsCommError(c.client->AGReadMulti(two).error()), 0x800000);
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    return H("03 00 00 16 02 F0 80 32 03 00 00 05 00 00 02 00 01 85 00 04 02 | 0A");
  });
  // The error bytes 85 00 in the header concern the whole request. They are checked before the
  // items, so the 0x0A that follows does not decide the text.
  EXPECT_EQ(c.client->AGReadMulti(two).error().What(), "CPU : total data exceeds the PDU size");
}

TEST(S7Multi, WriteRequestWithDataParts) {
  Connected c;
  std::vector<S7DataItem> items{{S7AreaMK, S7WLBit, 0, 13, 1, Bytes{1}, "x"},
                                {S7AreaDB, S7WLReal, 2, 4, 1, H("40 60 00 00"), "x"},
                                {S7AreaPA, S7WLByte, 7, 1, 3, H("AA BB CC"), "x"},
                                {S7AreaTM, S7WLTimer, 0, 2, 1, H("12 34"), "x"}};
  // A write reply has one return code per item and no item headers, so the four codes follow the
  // 21 header bytes directly.
  c.plc.SetOverride([](const Bytes&, const Bytes&) {
    return H("03 00 00 19 02 F0 80 32 03 00 00 05 00 00 02 00 04 00 00 05 04 FF FF 05 FF");
  });
  ASSERT_TRUE(c.client->AGWriteMulti(items));
  // The parameters end at 19 + 4 * 12 = 67 and the data parts add 0x1C = 28 bytes, 95 = 0x5F in
  // total. The bit and byte items give their length in bits (1 and 0x18), the real and timer items
  // in bytes (4 and 2). Parts with odd data get a fill byte, and the DB number 7 goes out as
  // given.
  EXPECT_EQ(c.plc.Requests()[0],
            H("03 00 00 5F 02 F0 80 32 01 00 00 05 00 00 32 00 1C 05 04"
              " 12 0A 10 01 00 01 00 00 83 00 00 0D"
              " 12 0A 10 08 00 01 00 02 84 00 00 20"
              " 12 0A 10 02 00 03 00 07 82 00 00 08"
              " 12 0A 10 1D 00 01 00 00 1D 00 00 02"
              " 00 03 00 01 01 00"
              " 00 07 00 04 40 60 00 00"
              " 00 04 00 18 AA BB CC 00"
              " 00 09 00 02 12 34"));
  EXPECT_EQ(items[0].Error, "");
  EXPECT_EQ(items[2].Error, "CPU : Address out of range");
  EXPECT_EQ(items[3].Error, "");
  // A data part the item cannot fill is refused.
  items[2].Data.resize(2);
  // The item asks for 3 bytes and its Data now holds 2, so building the request would read past
  // the end of the buffer.
  EXPECT_EQ(AsCommError(c.client->AGWriteMulti(items).error()), 0x2200000);
}

TEST(S7Services, BlockInfoFrameAndReply) {
  Connected c;
  Bytes reply;
  // The reply is captured by reference, so assigning to it changes what the peer answers to the
  // next call.
  c.plc.SetOverride([&](const Bytes&, const Bytes&) { return reply; });
  // 103 bytes: fields at their offsets.
  reply = UserData(H("00 01 12 08 12 83 03 01 00 00 00 00"), Bytes(74, 0));
  // The data begins at byte 29, after 17 header and 12 parameter bytes. Each field gets a
  // different value where possible, so that a wrong offset shows up as a wrong field.
  reply[42] = 0x01;
  reply[43] = 0x05;
  reply[44] = 0x0A;
  Put16(reply, 45, 7);
  reply[47] = 0x00; reply[48] = 0x00; reply[49] = 0x01; reply[50] = 0x2C;  // 300
  Put16(reply, 59, 0);
  // Dates are days counted from 1 January 1984. 5479 days lead to 1 January 1999 and the remaining
  // 321 to 18 November; the 0 stored at byte 59 gives the start date itself.
  Put16(reply, 65, 5800);
  Put16(reply, 67, 20);
  Put16(reply, 71, 6);
  Put16(reply, 73, 64);
  // This name fills all 8 bytes without a terminator, while the family name below is padded with
  // zeros. Reading must stop at 8 bytes in the one case and drop the zeros in the other.
  std::copy_n("AUTHORxx", 8, reply.begin() + 75);
  std::copy_n("FAM\0\0\0\0\0", 8, reply.begin() + 83);
  reply[99] = 0x11;
  Put16(reply, 101, 0xBEEF);
  auto info = c.client->GetAgBlockInfo(BlockDB, 7);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(c.plc.Requests()[0], H("03 00 00 25 02 F0 80 32 07 00 00 05 00 00 08 00 0C 00 01 12 04 11 43 03 00 FF 09 "
                                   "00 08 30 41 30 30 30 30 37 41"));
  EXPECT_EQ(info->BlkFlags, 1);
  EXPECT_EQ(info->BlkLang, 5);
  EXPECT_EQ(info->BlkType, 10);
  EXPECT_EQ(info->BlkNumber, 7);
  EXPECT_EQ(info->LoadSize, 300);
  EXPECT_EQ(info->CodeDate, "01.01.1984");
  EXPECT_EQ(info->IntfDate, "18.11.1999");
  EXPECT_EQ(info->SBBLength, 20);
  EXPECT_EQ(info->LocalData, 6);
  EXPECT_EQ(info->MC7Size, 64);
  EXPECT_EQ(info->Author, "AUTHORxx");
  EXPECT_EQ(info->Family, "FAM");
  EXPECT_EQ(info->Version, 0x11);
  EXPECT_EQ(info->CheckSum, 0xBEEF);

  // A block the PLC does not have, a reply too short for its fields, a block number of six digits.
  reply = UserData(H("00 01 12 08 12 83 03 01 00 00 D2 09"), H("0A 00 00 00"));
  // The last two parameter bytes carry the error word 0xD209. It decides the result even though
  // the data part is far too short for the block fields.
  EXPECT_EQ(c.client->GetAgBlockInfo(BlockDB, 9).error().What(), "CPU : Item not available");
  reply = UserData(H("00 01 12 08 12 83 03 01 00 00 00 00"), Bytes(40, 0));
  EXPECT_EQ(AsCommError(c.client->GetAgBlockInfo(BlockDB, 9).error()), 0x30000);
  // The request holds the block number as five ASCII digits, 30 30 30 30 37 for block 7, so 99999
  // is the largest number it can carry.
  EXPECT_EQ(AsCommError(c.client->GetAgBlockInfo(BlockDB, 100000).error()), 0x1800000);
}

TEST(S7Services, StartStopAndTheirReplies) {
  Connected c;
  Bytes reply;
  c.plc.SetOverride([&](const Bytes&, const Bytes&) { return reply; });
  // Builds a reply from its parameter bytes alone and fills in both lengths. The function code
  // lands at byte 19 and the optional status at byte 20.
  auto ack = [](std::string_view params) {
    Bytes b = H("03 00 00 00 02 F0 80 32 03 00 00 00 00 00 00 00 00 00 00");
    Bytes p = H(params);
    Put16(b, 13, static_cast<unsigned>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
    Put16(b, 2, static_cast<unsigned>(b.size()));
    return b;
  };
  reply = ack("29 00");
  EXPECT_TRUE(c.client->PLCStop());
  EXPECT_EQ(c.plc.Requests()[0], Bytes(H("03 00 00 21 02 F0 80 32 01 00 00 0E 00 00 10 00 00 29 00 00 00 00 00 09 "
                                         "50 5F 50 52 4F 47 52 41 4D")));
  reply = ack("29 02");
  EXPECT_EQ(c.client->PLCStop().error().What(), "CPU : PLC already STOP");
  reply = ack("28");
  // 0x28 is the start function. A stop request answered with it fails, as does a start answered
  // with 0x29.
  EXPECT_EQ(c.client->PLCStop().error().What(), "CPU : Cannot stop PLC");
  reply = ack("28");
  // The reply ends after the function code. A missing status byte counts as success, so byte 20
  // may only be read when the reply is long enough.
  EXPECT_TRUE(c.client->PLCHotStart());
  reply = ack("28 02");
  EXPECT_EQ(c.client->PLCColdStart().error().What(), "CPU : PLC already RUN");
  reply = ack("29");
  EXPECT_EQ(c.client->PLCHotStart().error().What(), "CPU : Cannot start PLC");
  auto reqs = c.plc.Requests();
  // Indexes 0 to 2 are the stop requests, so 3 is the hot start and 4 the cold start. The cold
  // start carries two more bytes, 43 20 (\"C \"), with their length 2 in front of the program
  // name.
  EXPECT_EQ(reqs[3], Bytes(H("03 00 00 25 02 F0 80 32 01 00 00 0C 00 00 14 00 00 28 00 00 00 00 00 00 FD 00 00 09 "
                             "50 5F 50 52 4F 47 52 41 4D")));
  EXPECT_EQ(reqs[4], Bytes(H("03 00 00 27 02 F0 80 32 01 00 00 0F 00 00 16 00 00 28 00 00 00 00 00 00 FD 00 02 43 20 "
                             "09 50 5F 50 52 4F 47 52 41 4D")));
  reply = H("03 00 00 12 02 F0 80 32 03 00 00 00 00 00 00 00 00 00");
  // 18 bytes end before the function code at byte 19, so the size check has to come first.
  EXPECT_EQ(AsCommError(c.client->PLCStop().error()), 0x30000);
}

TEST(S7Services, SzlRecordInTwoPacketsAndStatus) {
  Connected c;
  std::vector<Bytes> replies;
  size_t next = 0;
  // Hands out the queued replies in order and then stays silent, so a request too many ends in a
  // time-out instead of receiving an old packet again.
  c.plc.SetOverride([&](const Bytes&, const Bytes&) -> std::optional<Bytes> {
    if (next >= replies.size()) return std::nullopt;
    return replies[next++];
  });
  // First packet: SZL header (ID, index, record length, count) and 4 record bytes; more follows.
  replies = {UserData(H("00 01 12 08 12 84 01 07 00 01 00 00"), H("FF 09 00 0C 00 1C 00 00 00 04 00 02 41 42 43 44")),
             UserData(H("00 01 12 08 12 84 01 08 00 00 00 00"), H("FF 09 00 03 00 00 00 00 45 46 47"))};
  c.plc.ClearLog();
  // The CPU information needs a 204-byte record: this one is short.
  EXPECT_EQ(AsCommError(c.client->GetCPUInfo().error()), 0x30000);
  auto reqs = c.plc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], H("03 00 00 21 02 F0 80 32 07 00 00 00 01 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 00 1C 00 00"));
  // The follow-up request returns the sequence number 07 from the first packet, so the PLC knows
  // which answer to continue.
  EXPECT_EQ(reqs[1], H("03 00 00 21 02 F0 80 32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 44 01 07 00 00 00 00 0A 00 00 00"));

  // The protection record (SZL 0x0232 index 4) from two packets, the first packet's part first.
  next = 0;
  replies = {UserData(H("00 01 12 08 12 84 01 03 00 01 00 00"), H("FF 09 00 0E 02 32 00 04 00 0C 00 01 00 04 00 01 00 02")),
             UserData(H("00 01 12 08 12 84 01 04 00 00 00 00"), H("FF 09 00 06 00 00 00 00 00 03 00 05 00 06"))};
  auto p = c.client->GetProtection();
  ASSERT_TRUE(p) << p.error().What();
  // The joined record is 00 04 | 00 01 | 00 02 | 00 03 | 00 05 | 00 06, an index and five fields.
  // The second packet has 4 bytes between its item header and its record part; kept in the record,
  // they would shift the last three fields.
  EXPECT_EQ(p->schSchal, 1u);
  EXPECT_EQ(p->schPar, 2u);
  EXPECT_EQ(p->schRel, 3u);
  EXPECT_EQ(p->bartSch, 5u);
  EXPECT_EQ(p->anlSch, 6u);

  // Run state at byte 44; an unknown state byte counts as stop.
  for (auto [state, want] : {std::pair{0x08, 8}, {0x04, 4}, {0x00, 0}, {0x03, 4}}) {
    next = 0;
    Bytes d = H("FF 09 00 10 04 24 00 00 00 14 00 01 51 44 FF 08 00 00 00 00 00 00");
    // The data starts at byte 29 of the frame, so index 15 here is byte 44.
    d[15] = static_cast<uint8_t>(state);
    replies = {UserData(H("00 01 12 08 12 84 01 01 00 00 00 00"), d)};
    auto s = c.client->PLCGetStatus();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, want) << state;
  }
}

TEST(S7Services, ClockPasswordAndBlockLists) {
  Connected c;
  Bytes reply;
  c.plc.SetOverride([&](const Bytes&, const Bytes&) { return reply; });
  reply = UserData(H("00 01 12 08 12 87 01 01 00 00 00 00"), H("FF 09 00 0A 00 19 24 03 15 10 30 45 12 36"));
  // Despite its name this call returns the PLC's clock, and PGClockRead below sets it.
  auto t = c.client->PGClockWrite();
  ASSERT_TRUE(t) << t.error().What();
  // The digits are BCD. Year 24 becomes 2024 although the byte before it is 0x19, so the century
  // does not come from that byte. The milliseconds 123 are 12 and the first digit of 36; the last
  // digit does not enter the time.
  EXPECT_EQ(*t, Time::Utc(2024, 3, 15, 10, 30, 45, 123000000));
  reply = UserData(H("00 01 12 08 12 87 01 01 00 00 00 00"), H("0A 00 00 00"));
  EXPECT_EQ(AsCommError(c.client->PGClockWrite().error()), 0x800000);

  c.plc.ClearLog();
  reply = UserData(H("00 01 12 08 12 87 02 01 00 00 00 00"), H("0A 00 00 00"));
  // The same item code 0x0A that failed the clock query is accepted here, because this reply has
  // no data to return. The error word in the parameters is 0, and that decides.
  ASSERT_TRUE(c.client->PGClockRead(Time::Utc(2024, 3, 15, 10, 30, 45, 123000000)));
  EXPECT_EQ(c.plc.Requests()[0], H("03 00 00 27 02 F0 80 32 07 00 00 89 03 00 08 00 0E 00 01 12 04 11 47 02 00 FF 09 "
                                   "00 0A 00 19 24 03 15 10 30 45 12 35"));

  c.plc.ClearLog();
  reply = UserData(H("00 01 12 08 12 85 01 01 00 00 00 00"), H("0A 00 00 00"));
  ASSERT_TRUE(c.client->SetSessionPassword("abc"));
  Bytes want = H("03 00 00 25 02 F0 80 32 07 00 00 27 00 00 08 00 0C 00 01 12 04 11 45 01 00 FF 09 00 08");
  // The expected bytes come from the client's own encoder, so this checks the frame around the
  // password and its 8-byte length but not the encoding itself.
  auto enc = EncodePassword("abc");
  want.insert(want.end(), enc.begin(), enc.end());
  EXPECT_EQ(c.plc.Requests()[0], want);
  reply = UserData(H("00 01 12 08 12 85 01 01 00 00 D6 02"), H("0A 00 00 00"));
  // The error word 0xD602 gives this text. The data part is the same as in the successful reply,
  // so it cannot tell the two apart.
  EXPECT_EQ(c.client->SetSessionPassword("wrong").error().What(), "CPU : Invalid password");
  reply = UserData(H("00 01 12 08 12 85 02 01 00 00 D6 04"), H("0A 00 00 00"));
  EXPECT_EQ(c.client->ClearSessionPassword().error().What(), "CPU : No password to set or clear");

  // Each type's list from its own request; entries of 4 bytes from byte 33.
  c.plc.ClearLog();
  reply = UserData(H("00 01 12 08 12 83 02 01 00 00 00 00"), H("FF 09 00 08 00 01 22 05 00 07 22 05"));
  auto lists = c.client->PGListBlocks();
  ASSERT_TRUE(lists);
  // Block numbers are the first two bytes of each entry. The data length of 8 gives two entries,
  // blocks 1 and 7.
  EXPECT_EQ(lists->DBList, (std::vector<int>{1, 7}));
  auto reqs = c.plc.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  std::string order;
  for (const auto& r : reqs) order.push_back(static_cast<char>(r[30]));
  // Byte 30 is the ASCII block type, 'A' being the data blocks. The order of the seven requests is
  // part of what is checked, so reordering them in the client fails here.
  EXPECT_EQ(order, "AC8EBFD");
}

TEST(S7Services, TextAddressedReads) {
  Connected c;
  c.plc.Area(0x84, 1) = H("12 34 56 78 9A BC");
  c.plc.Area(0x1D) = H("AB CD EF 01");
  Bytes b(8);
  // An empty error means success, and an empty value with it means that the data went to the
  // buffer and no number is returned, as for M10 and T1. Byte 0 of the block is 0x12, so bit 4
  // reads as 0x10: the bit is masked, not shifted down to 1.
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
    std::string error;
  } cases[] = {
      {"DB1.DBW2", 0x5678, ""},
      {"db1.dbx0.4", 0x10, ""},
      {"DB1 . DBX 0.3", 0x00, ""},
      {"DB1.DBB5", 0xBC, ""},
      {"DB1.DBD1", 0x3456789A, ""},
      {"DB1.DBX0.8", {}, "Db read bit is invalid"},
      {"DB1.DBX0", {}, "Db read bit is invalid"},
      {"DB1", {}, "Db Area read variable should not be empty"},
      {"DB1.DBQ0", {}, "error when parsing dbtype"},
      {"   ", {}, "input variable is empty, variable should be S7 syntax"},
      {"X10", {}, "error when parsing db area"},
      {"M10", {}, ""},
      {"T1", {}, ""},
      {"DB1.DBW9", {}, "CPU : Address out of range"},
  };
  for (const auto& cs : cases) {
    auto r = c.client->Read(cs.text, b);
    if (!cs.error.empty()) {
      ASSERT_FALSE(r) << cs.text;
      EXPECT_EQ(r.error().What(), cs.error) << cs.text;
      // A refused text has no value to compare, and reading it from a failed result would be
      // wrong.
      continue;
    }
    ASSERT_TRUE(r) << cs.text << ": " << r.error().What();
    EXPECT_EQ(*r, cs.value) << cs.text;
  }
  // Timer 1 is EF 01 and one byte per timer is kept. The failing DBW9 read runs later on the same
  // buffer, so this also shows that it left the first byte alone.
  EXPECT_EQ(b[0], 0xEF);  // "T1" read timer 1 into the buffer
}

// The client first asks for the block information and takes the block's size from it. The
// information says 12 while the stored area has 16 bytes, so a size from any other source would
// show.
TEST(S7Services, WholeDataBlocks) {
  Connected c;
  c.plc.Area(0x84, 3) = Pattern(16);
  Bytes info = UserData(H("00 01 12 08 12 83 03 01 00 00 00 00"), Bytes(74, 0));
  Put16(info, 73, 12);
  // Byte 8 is 0x07 in the block information request, which gets the prepared answer. Reads and
  // writes keep the peer's normal reply and work on the stored area.
  c.plc.SetOverride([&](const Bytes& q, const Bytes& n) { return q[8] == 0x07 ? info : n; });
  Bytes buf(12);
  ASSERT_TRUE(c.client->DBGet(3, buf, 0));
  const Bytes p16 = Pattern(16);
  EXPECT_EQ(buf, Bytes(p16.begin(), p16.begin() + 12));
  Bytes small(11);
  // The block needs 12 bytes and the buffer holds 11, so the call is refused instead of returning
  // part of the block.
  EXPECT_EQ(AsCommError(c.client->DBGet(3, small, 11).error()), 0x2200000);
  ASSERT_TRUE(c.client->DBFill(3, 0x5A));
  Bytes want(12, 0x5A);
  // The fill has to stop at the reported 12 bytes. The last 4 bytes of the area keep their old
  // pattern.
  want.insert(want.end(), p16.begin() + 12, p16.end());
  EXPECT_EQ(c.plc.Area(0x84, 3), want);
}
