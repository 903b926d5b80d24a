// A scripted S7 peer for byte-level tests: a net link over an in-memory connection whose far side
// answers connection requests, setup communication, and read/write-variable jobs from its own
// memory (written from the S7 protocol layout, not from the library). Every request is kept, so
// tests can look at the frames on the wire; hooks replace or corrupt replies.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/fake_conn.h"
#include "protocol/s7/transport.h"

namespace corvane::protocol::s7::testing {

inline Bytes H(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '|') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline void Put16(Bytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline unsigned Get16(const Bytes& b, size_t at) { return static_cast<unsigned>(b[at] << 8 | b[at + 1]); }

// A link over a FakeConn that is made anew by each Connect.
class FakeLink final : public net::Link {
 public:
  using Factory = std::function<std::shared_ptr<corvane::testing::FakeConn>()>;
  explicit FakeLink(Factory f) : factory_(std::move(f)) {}
  std::shared_ptr<corvane::testing::FakeConn> Conn() const {
    Lock lk(mu_);
    return conn_;
  }
  int Dials() const {
    Lock lk(mu_);
    return dials_;
  }

 protected:
  Result<> DoConnect() override {
    if (conn_ && conn_->IsOpen()) return {};
    ++dials_;
    conn_ = factory_();
    return {};
  }
  Result<> DoClose() override {
    if (!conn_) return {};
    auto c = std::move(conn_);
    return c->Close();
  }
  bool DoIsConnected() const override { return conn_ && conn_->IsOpen(); }
  Result<size_t> DoReadSome(std::span<uint8_t> buf, net::Deadline d) override { return conn_->ReadSome(buf, d); }
  Result<> DoWrite(std::span<const uint8_t> data, net::Deadline d) override { return conn_->Write(data, d); }

 private:
  Factory factory_;
  std::shared_ptr<corvane::testing::FakeConn> conn_;
  int dials_ = 0;
};

// Replies of a PLC, by the protocol's layout.
inline Bytes ConnectionConfirm() { return H("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 03 01"); }
inline Bytes SetupReply(unsigned pdu) {
  Bytes b = H("03 00 00 1B 02 F0 80 32 03 00 00 00 00 00 08 00 00 00 00 F0 00 00 01 00 01 01 E0");
  Put16(b, 25, pdu);
  return b;
}
// A read-variable acknowledge of one item with the given data (return code 0xFF) or a refusal.
inline Bytes ReadReply(unsigned ref, const Bytes& data, uint8_t rc = 0xFF) {
  Bytes b = H("03 00 00 00 02 F0 80 32 03 00 00 00 00 00 02 00 00 00 00 04 01");
  Put16(b, 11, ref);
  b.push_back(rc);
  if (rc == 0xFF) {
    b.push_back(0x04);
    b.push_back(0);
    b.push_back(0);
    Put16(b, b.size() - 2, static_cast<unsigned>(data.size() * 8));
    b.insert(b.end(), data.begin(), data.end());
  } else {
    b.insert(b.end(), {0x00, 0x00, 0x00});
  }
  Put16(b, 15, static_cast<unsigned>(b.size() - 21));
  Put16(b, 2, static_cast<unsigned>(b.size()));
  return b;
}
// A user-data reply: 12 parameter bytes at 17 (error code at 27-28), data from 29.
inline Bytes UserData(const Bytes& params12, const Bytes& data) {
  Bytes b = H("03 00 00 00 02 F0 80 32 07 00 00 00 00 00 0C 00 00");
  Put16(b, 15, static_cast<unsigned>(data.size()));
  b.insert(b.end(), params12.begin(), params12.end());
  b.insert(b.end(), data.begin(), data.end());
  Put16(b, 2, static_cast<unsigned>(b.size()));
  return b;
}
inline Bytes WriteReply(unsigned ref, uint8_t rc = 0xFF) {
  Bytes b = H("03 00 00 16 02 F0 80 32 03 00 00 00 00 00 02 00 01 00 00 05 01 FF");
  Put16(b, 11, ref);
  b[21] = rc;
  return b;
}

// One read or write job as the PLC saw it.
struct Job {
  uint8_t function = 0;  // 0x04 read, 0x05 write
  unsigned ref = 0;
  uint8_t wordLen = 0;
  unsigned count = 0, db = 0;
  uint8_t area = 0;
  unsigned address = 0;
  uint8_t transport = 0;  // write data transport size
  unsigned length = 0;    // write data length field
  Bytes data;             // write data
};

class FakePlc {
 public:
  explicit FakePlc(unsigned pdu = 480) : pdu_(pdu) {
    link_ = std::make_shared<FakeLink>([this] {
      auto c = std::make_shared<corvane::testing::FakeConn>();
      c->SetResponder([this](std::span<const uint8_t> req, corvane::testing::FakeConn& conn) { Answer(req, conn); });
      return c;
    });
  }

  std::shared_ptr<FakeLink> Link() const { return link_; }
  std::shared_ptr<TCPClientHandler> Handler(int rack = 0, int slot = 1) {
    return std::make_shared<TCPClientHandler>(link_, "127.0.0.1:102", rack, slot);
  }

  // Memory by (area, db) as bytes; timers and counters two bytes per element.
  Bytes& Area(uint8_t area, unsigned db = 0) {
    std::lock_guard lk(mu_);
    return memory_[{area, db}];
  }
  std::vector<Job> Jobs() const {
    std::lock_guard lk(mu_);
    return jobs_;
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void ClearLog() {
    std::lock_guard lk(mu_);
    jobs_.clear();
    requests_.clear();
  }
  // Replaces the reply to every request (empty result: no answer).
  using Override = std::function<std::optional<Bytes>(const Bytes& request, const Bytes& normal)>;
  void SetOverride(Override o) {
    std::lock_guard lk(mu_);
    override_ = std::move(o);
  }
  void SetPdu(unsigned pdu) {
    std::lock_guard lk(mu_);
    pdu_ = pdu;
  }

 private:
  void Answer(std::span<const uint8_t> raw, corvane::testing::FakeConn& conn) {
    Bytes req(raw.begin(), raw.end());
    Bytes reply;
    Override o;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      o = override_;
      reply = Normal(req);
    }
    if (o) {
      auto r = o(req, reply);
      if (!r) return;
      reply = std::move(*r);
    }
    conn.Feed(reply);
  }

  Bytes Normal(const Bytes& req) {
    if (req.size() >= 6 && req[5] == 0xE0) return ConnectionConfirm();
    if (req.size() < 19) return {};
    if (req[17] == 0xF0) return SetupReply(pdu_);
    if ((req[17] == 0x04 || req[17] == 0x05) && req.size() >= 31) {
      Job j;
      j.function = req[17];
      j.ref = Get16(req, 11);
      j.wordLen = req[22];
      j.count = Get16(req, 23);
      j.db = Get16(req, 25);
      j.area = req[27];
      j.address = static_cast<unsigned>(req[28] << 16 | req[29] << 8 | req[30]);
      const bool element = j.wordLen == 1 || j.wordLen == 28 || j.wordLen == 29;
      const unsigned size = j.wordLen == 28 || j.wordLen == 29 ? 2 : 1;
      const unsigned start = element ? j.address * size : j.address / 8;
      Bytes& mem = memory_[{j.area, j.area == 0x84 ? j.db : 0}];
      const unsigned bytes = j.count * size;
      if (j.function == 0x04) {
        jobs_.push_back(j);
        if (mem.size() < start + bytes) return ReadReply(j.ref, {}, 0x05);
        return ReadReply(j.ref, Bytes(mem.begin() + start, mem.begin() + start + bytes));
      }
      if (req.size() >= 35) {
        j.transport = req[32];
        j.length = Get16(req, 33);
        j.data.assign(req.begin() + 35, req.end());
      }
      jobs_.push_back(j);
      if (mem.size() < start + j.data.size()) return WriteReply(j.ref, 0x05);
      std::copy(j.data.begin(), j.data.end(), mem.begin() + start);
      return WriteReply(j.ref);
    }
    return {};
  }

  mutable std::mutex mu_;
  unsigned pdu_;
  std::shared_ptr<FakeLink> link_;
  std::map<std::pair<uint8_t, unsigned>, Bytes> memory_;
  std::vector<Job> jobs_;
  std::vector<Bytes> requests_;
  Override override_;
};

}  // namespace corvane::protocol::s7::testing
