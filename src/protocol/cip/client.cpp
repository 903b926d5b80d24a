/*
 * Reads and writes controller tags by name over EtherNet/IP. Tag requests are packed into batches,
 * wrapped in an Unconnected Send and an encapsulation frame, and exchanged one at a time under
 * mu_, which also guards the session and the link. Each exchange takes a fresh context number, by
 * which receive knows its own reply. Types seen in replies are cached under a separate mutex,
 * because a write has to name the tag's type. The keep-alive thread takes mu_ as well, so
 * Disconnect joins it before locking.
 */
#include "protocol/cip/client.h"

#include <array>

#include <fmt/format.h>

#include "net/tcp.h"

namespace corvane::protocol::cip {

namespace {

using namespace std::chrono_literals;

// Unconnected Send time-out: 1024 ms ticks, 5 of them.
constexpr uint8_t kTick = 0x0A, kTicks = 0x05;
// Bounds the farewell in Disconnect, so that a stalled connection does not hold up closing for the
// full Timeout.
constexpr auto kUnregisterWait = 200ms;

Error Coded(std::string text, std::string_view code) {
  Error e(std::move(text));
  e.WithCode(std::string(code));
  return e;
}

// The bytes a reply to a Read Tag of the tag may take: header, type and data.
size_t ReplyEstimate(const TagRead& t) { return 4 + 4 + KindSize(t.As) * std::max<size_t>(1, t.Count); }

// index[k] is the caller's position of requests[k]. The two grow together, and the k-th reply of a
// batch is matched through them.
struct Batch {
  std::vector<size_t> index;  // into the caller's list
  std::vector<Bytes> requests;
};

// Packs requests into batches whose packet stays within the request and reply budgets; a
// request too big for a packet with others goes alone.
std::vector<Batch> Pack(const std::vector<std::pair<size_t, Bytes>>& requests, const std::vector<size_t>& replies) {
  std::vector<Batch> out;
  Batch cur;
  size_t req = 0, rep = 0;
  for (size_t k = 0; k < requests.size(); ++k) {
    const auto& [i, r] = requests[k];
    // Counts the candidate too, as each member adds to the overhead. For three replies the packet
    // adds 4 + 2 + 2 * 3 = 12 bytes: header, count and one offset each.
    const size_t n = cur.requests.size() + 1;
    const bool fits = req + r.size() + MultipleServiceOverhead(n) <= kMaxMessage &&
                      rep + replies[k] + 4 + 2 + 2 * n <= kMaxReplyData;
    // An empty batch is not flushed, so an oversized first request still gets a batch and no batch
    // without requests is produced.
    if (!cur.requests.empty() && !fits) {
      out.push_back(std::move(cur));
      cur = {};
      req = rep = 0;
    }
    cur.index.push_back(i);
    cur.requests.push_back(r);
    req += r.size();
    rep += replies[k];
  }
  if (!cur.requests.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Client::Client(Option option) : option_(std::move(option)) {
  // Every exchange has a deadline.
  if (option_.Timeout <= Duration::zero()) option_.Timeout = std::chrono::seconds(10);
  auto r = RoutePath(option_.Route);
  if (r) {
    route_ = std::move(*r);
  } else {
    // A constructor cannot return the error, so it is kept and connect reports it on each attempt.
    route_ok_ = Fail(r.error());
  }
}

Client::~Client() { (void)Disconnect(); }

bool Client::IsConnected() const { return up_.load(); }

uint32_t Client::Session() const {
  std::lock_guard lk(mu_);
  return session_;
}

Result<> Client::Connect() {
  {
    std::lock_guard lk(mu_);
    if (up_) return {};
    if (auto r = connect(); !r) return r;
  }
  // Started outside mu_ and only once: the thread outlives a lost session, idles while up_ is
  // false and serves the next session too.
  if (option_.KeepAlive > Duration::zero() && !keep_alive_.joinable())
    keep_alive_ = std::jthread([this](std::stop_token st) { keepAlive(st); });
  return {};
}

// The caller holds mu_. Both Connect and an automatic reconnect come through here, and a failure
// after the link opened closes it again.
Result<> Client::connect() {
  if (!route_ok_) return route_ok_;
  if (option_.Host.empty()) return Fail("controller address is empty");
  // A colon in the host marks an IPv6 literal, which needs brackets: "fe80::1" with ":44818" gives
  // "[fe80::1]:44818". No separator is added, so Port must bring its own colon.
  const std::string address = option_.Host.find(':') != std::string::npos ? "[" + option_.Host + "]" + option_.Port
                                                                          : option_.Host + option_.Port;
  link_ = net::TcpLink::Create(address);
  link_->SetConnectTimeout(option_.Timeout);
  link_->SetLogger(option_.Logger, option_.Gate);
  if (auto r = link_->Connect(); !r) return r;
  const net::Deadline d = net::DeadlineAfter(option_.Timeout);
  const uint64_t ctx = ++context_;
  // sendEncap puts session_ in the header, and a registration has no session yet, so an old handle
  // must not leak into it.
  session_ = 0;
  if (auto r = sendEncap(kCmdRegisterSession, RegisterSessionData(), ctx, d); !r) {
    close();
    return Wrap("register session", r.error());
  }
  Bytes data;
  auto h = receive(ctx, data, d);
  if (!h) {
    close();
    return Wrap("register session", h.error());
  }
  // A zero handle means no session was granted, even if the command matches.
  if (h->command != kCmdRegisterSession || h->session == 0) {
    close();
    return Fail(Coded(fmt::format("register session: reply command 0x{:04X} session 0x{:08X}", h->command, h->session),
                      kCodeMalformed));
  }
  session_ = h->session;
  last_ = std::chrono::steady_clock::now();
  up_ = true;
  return {};
}

// Called with mu_ held. The link object is kept, closed, so callers may still use the pointer;
// connect replaces it and Disconnect releases it.
void Client::close() {
  up_ = false;
  session_ = 0;
  if (link_) (void)link_->Close();
}

Result<> Client::Disconnect() {
  // The thread must be joined before mu_ is taken: it locks mu_ for its own check, and joining
  // under that lock could wait forever.
  if (keep_alive_.joinable()) {
    keep_alive_.request_stop();
    {
      // Passing through ka_mu_ after the stop request means the thread either sees the request or
      // is already waiting when notified.
      std::lock_guard lk(ka_mu_);
    }
    ka_cv_.notify_all();
    keep_alive_.join();
    keep_alive_ = {};
  }
  std::lock_guard lk(mu_);
  if (!link_) return {};
  // Best effort: the result is ignored and no reply is awaited, since the link is closed next
  // anyway.
  if (up_) (void)sendEncap(kCmdUnRegisterSession, {}, ++context_, net::DeadlineAfter(kUnregisterWait));
  up_ = false;
  session_ = 0;
  auto r = link_->Close();
  link_.reset();
  return r;
}

Result<> Client::sendEncap(uint16_t command, std::span<const uint8_t> data, uint64_t context, net::Deadline d) {
  const Bytes frame = Encapsulate(command, session_, context, data);
  if (link_->Tracing()) link_->Trace("send " + net::HexSpaced(frame));
  return link_->Write(frame, d);
}

Result<EncapHeader> Client::receive(uint64_t context, Bytes& data, net::Deadline d) {
  // The same deadline covers each pass, so skipping old replies does not lengthen the wait.
  for (;;) {
    std::array<uint8_t, kEncapHeader> head{};
    size_t got = 0;
    if (auto r = link_->ReadFull(head, d, &got); !r) {
      // A time-out before any byte leaves the stream whole; part of a reply consumed, or a
      // connection that ended, does not.
      if (got > 0 || !net::IsTimeout(r.error())) close();
      return Fail(r.error());
    }
    const EncapHeader h = ParseHeader(head);
    // The length comes from the peer and is bounded before it sizes the buffer. The stream
    // position is lost once the body is left unread, hence the close.
    if (h.length > kMaxEncapData) {
      if (link_->Tracing()) link_->Trace("recv " + net::HexSpaced(head));
      close();
      return Fail(Coded(fmt::format("reply length {} exceeds {}", h.length, kMaxEncapData), kCodeMalformed));
    }
    data.assign(h.length, 0);
    got = 0;
    auto r = link_->ReadFull(data, d, &got);
    if (link_->Tracing()) {
      Bytes all(head.begin(), head.end());
      all.insert(all.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(r ? data.size() : got));
      link_->Trace("recv " + net::HexSpaced(all));
    }
    // The header is already consumed, so any failure here, even a time-out with no body byte read,
    // leaves the stream out of step.
    if (!r) {
      close();
      return Fail(r.error());
    }
    // A reply to an exchange that timed out earlier is skipped.
    if (h.context != context) continue;
    // Checked after the context, so an error meant for an abandoned exchange cannot fail this one.
    if (h.status != 0) {
      if (h.status == 0x64) close();  // the session is gone
      return Fail(Coded(fmt::format("encapsulation status 0x{:04X} ({})", h.status, EncapStatusName(h.status)),
                        kCodeEncap));
    }
    last_ = std::chrono::steady_clock::now();
    return h;
  }
}

// mu_ is held for one message only. Batches and fragments from different threads may therefore
// interleave, but a request and its reply stay together.
Result<Bytes> Client::exchange(std::span<const uint8_t> message) {
  std::lock_guard lk(mu_);
  return exchangeLocked(message);
}

// Needs mu_ held and a message that is not empty, as its first byte is read below. A failed
// message is not sent again; at most the next call reconnects.
Result<Bytes> Client::exchangeLocked(std::span<const uint8_t> message) {
  if (!up_) {
    if (!option_.AutoReconnect) return Fail(net::NotConnectedError());
    // connect rather than Connect, which would lock mu_ a second time.
    if (auto r = connect(); !r) return Fail(r.error());
  }
  const net::Deadline d = net::DeadlineAfter(option_.Timeout);
  const uint64_t ctx = ++context_;
  const Bytes cip = UnconnectedSend(message, route_, kTick, kTicks);
  if (auto r = sendEncap(kCmdSendRRData, SendRRData(cip), ctx, d); !r) {
    // Part of the frame may have gone out, and the peer would take the next frame for the rest of
    // it.
    close();
    return Fail(r.error());
  }
  Bytes data;
  auto h = receive(ctx, data, d);
  if (!h) return Fail(h.error());
  if (h->command != kCmdSendRRData)
    return Fail(Coded(fmt::format("reply command 0x{:04X} to SendRRData", h->command), kCodeMalformed));
  auto item = ParseSendRRData(data);
  if (!item) return Fail(item.error());
  // Read Tag Fragmented and Unconnected Send share service code 0x52, so a failed fragmented read
  // cannot be told from a routing failure by its service. Its status is left to the caller.
  auto reply = ParseReply(*item);
  if (!reply) return Fail(reply.error());
  // The Connection Manager's own reply: the message did not reach the controller.
  if (reply->service == (kSvcUnconnectedSend | kReplyBit) && reply->status != 0 && message[0] != kSvcReadFragmented)
    return Fail(Error("unconnected send", StatusError(*reply)));
  return Bytes(item->begin(), item->end());
}

// Gives one reply per request, in request order. Replies are parsed out of storage, which the
// caller keeps alive until it is done with them.
Result<std::vector<Reply>> Client::runBatch(std::span<const Bytes> requests, Bytes& storage) {
  // A lone request goes without the multiple-service wrapper, whose overhead an oversized one
  // might not have room for.
  if (requests.size() == 1) {
    auto r = exchange(requests[0]);
    if (!r) return Fail(r.error());
    storage = std::move(*r);
    auto reply = ParseReply(storage);
    if (!reply) return Fail(reply.error());
    return std::vector<Reply>{*reply};
  }
  auto r = exchange(MultipleServiceRequest(requests));
  if (!r) return Fail(r.error());
  storage = std::move(*r);
  auto reply = ParseReply(storage);
  if (!reply) return Fail(reply.error());
  if (reply->service != (kSvcMultiple | kReplyBit))
    return Fail(Coded(fmt::format("reply service 0x{:02X} to a multiple service packet", reply->service), kCodeMalformed));
  if (reply->status != kStatusOk && reply->status != kStatusEmbedded) {
    // The packet itself was refused: each request fails with its status.
    return std::vector<Reply>(requests.size(), *reply);
  }
  // Single requests may still have failed here; each reply carries its own status for the caller
  // to check.
  return ParseMultipleServiceReply(reply->data, requests.size());
}

void Client::cacheType(const std::string& tag, TagType t) {
  std::lock_guard lk(types_mu_);
  // The newest type wins. Writes do not refresh a cached type, so a tag whose type changed in the
  // controller is noticed at its next read.
  types_[tag] = t;
}

std::optional<TagType> Client::CachedType(std::string_view tag) const {
  std::lock_guard lk(types_mu_);
  auto it = types_.find(tag);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

Result<Bytes> Client::readFragments(std::span<const uint8_t> path, uint16_t count, size_t expected, Bytes acc) {
  // Each reply must add data and the whole may not exceed what the type and count take.
  while (acc.size() < expected) {
    // The offset is in bytes, not elements: for 1000 elements of 4 bytes, 480 bytes in hand ask
    // for offset 480 of 4000.
    auto r = exchange(ReadFragmentedRequest(path, count, static_cast<uint32_t>(acc.size())));
    if (!r) return Fail(r.error());
    auto reply = ParseReply(*r);
    if (!reply) return Fail(reply.error());
    if (reply->status != kStatusOk && reply->status != kStatusPartial) return Fail(StatusError(*reply));
    auto td = SplitTagData(reply->data);
    if (!td) return Fail(td.error());
    if (td->data.empty() && reply->status == kStatusPartial)
      return Fail(Coded("fragmented read made no progress", kCodeMalformed));
    acc.insert(acc.end(), td->data.begin(), td->data.end());
    // A final status ends the loop even when fewer bytes than expected came; only an excess is
    // refused here.
    if (reply->status == kStatusOk) break;
  }
  if (acc.size() > expected)
    return Fail(Coded(fmt::format("fragmented read gave {} bytes, {} expected", acc.size(), expected), kCodeMalformed));
  return acc;
}

// Errors have two levels: a bad path, a refused tag or a failed decode marks that tag's entry,
// while a failed exchange fails the whole call and drops the values already read.
Result<std::vector<Result<Value>>> Client::ReadTags(std::span<const TagRead> tags) {
  std::vector<Result<Value>> results(tags.size(), Fail("not read"));
  std::vector<Bytes> paths(tags.size());
  std::vector<std::pair<size_t, Bytes>> requests;
  std::vector<size_t> replies;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto p = TagPath(tags[i].Tag);
    if (!p) {
      results[i] = Fail(p.error());
      continue;
    }
    paths[i] = std::move(*p);
    // A Count of 0 asks for one element, yet DecodeValue later gets the original Count and can
    // tell the two apart.
    requests.emplace_back(i, ReadTagRequest(paths[i], std::max<uint16_t>(1, tags[i].Count)));
    replies.push_back(ReplyEstimate(tags[i]));
  }
  for (const Batch& b : Pack(requests, replies)) {
    Bytes storage;
    auto got = runBatch(b.requests, storage);
    if (!got) return Fail(got.error());
    for (size_t k = 0; k < b.index.size(); ++k) {
      const size_t i = b.index[k];
      const TagRead& t = tags[i];
      const Reply& r = (*got)[k];
      if (r.status != kStatusOk && r.status != kStatusPartial) {
        results[i] = Fail(StatusError(r));
        continue;
      }
      auto td = SplitTagData(r.data);
      if (!td) {
        results[i] = Fail(td.error());
        continue;
      }
      cacheType(t.Tag, td->type);
      const uint16_t n = std::max<uint16_t>(1, t.Count);
      if (r.status == kStatusPartial) {
        // The element size gives the total that ends and limits the fragmented read, so a type
        // without a known size cannot be continued.
        const size_t size = TypeSize(td->type);
        if (size == 0) {
          results[i] = Fail(Coded(fmt::format("{} is not supported", TypeName(td->type)), kCodeType));
          continue;
        }
        auto all = readFragments(paths[i], n, size * n, Bytes(td->data.begin(), td->data.end()));
        if (!all) {
          // A status or type error concerns this tag alone. Anything else, such as a lost
          // connection, would hit the remaining tags too and ends the call.
          if (all.error().Is(kCodeStatus) || all.error().Is(kCodeType)) {
            results[i] = Fail(all.error());
            continue;
          }
          return Fail(all.error());
        }
        results[i] = DecodeValue(td->type, *all, t.As, t.Count);
      } else {
        results[i] = DecodeValue(td->type, td->data, t.As, t.Count);
      }
    }
  }
  return results;
}

// Learns types by reading one element of each tag. Unlike ReadTags, the first tag that fails ends
// the call.
Result<std::vector<TagType>> Client::learnTypes(std::span<const std::string> tags) {
  std::vector<TagRead> reads;
  for (const auto& t : tags) reads.push_back({t, Kind::String, 1});  // the estimate of the largest element
  std::vector<TagType> out(tags.size());
  std::vector<std::pair<size_t, Bytes>> requests;
  std::vector<size_t> replies;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto p = TagPath(tags[i]);
    if (!p) return Wrap(fmt::format("tag {}", tags[i]), p.error());
    requests.emplace_back(i, ReadTagRequest(*p, 1));
    replies.push_back(ReplyEstimate(reads[i]));
  }
  for (const Batch& b : Pack(requests, replies)) {
    Bytes storage;
    auto got = runBatch(b.requests, storage);
    if (!got) return Fail(got.error());
    for (size_t k = 0; k < b.index.size(); ++k) {
      const size_t i = b.index[k];
      const Reply& r = (*got)[k];
      // A partial reply is enough, because the type stands ahead of the data.
      if (r.status != kStatusOk && r.status != kStatusPartial) return Wrap(fmt::format("tag {}", tags[i]), StatusError(r));
      auto td = SplitTagData(r.data);
      if (!td) return Wrap(fmt::format("tag {}", tags[i]), td.error());
      cacheType(tags[i], td->type);
      out[i] = td->type;
    }
  }
  return out;
}

Result<> Client::WriteTag(std::string_view tag, const Value& value) {
  const std::pair<std::string, Value> one{std::string(tag), value};
  return WriteTags(std::span(&one, 1));
}

Result<> Client::WriteTags(std::span<const std::pair<std::string, Value>> values) {
  // Missing types are fetched together before anything is written, so a tag that cannot be looked
  // up stops the call with no value changed.
  std::vector<std::string> unknown;
  for (const auto& [tag, v] : values)
    if (!CachedType(tag)) unknown.push_back(tag);
  if (!unknown.empty())
    if (auto r = learnTypes(unknown); !r) return Fail(r.error());
  std::vector<std::pair<size_t, Bytes>> requests;
  std::vector<size_t> replies;
  // The requests are built in full before the first batch leaves; a bad path or a value that does
  // not fit its type therefore writes nothing.
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [tag, v] = values[i];
    auto path = TagPath(tag);
    if (!path) return Wrap(fmt::format("tag {}", tag), path.error());
    const auto type = CachedType(tag);
    if (!type) return Failf("tag {}: type unknown", tag);
    auto data = EncodeValue(*type, v);
    if (!data) return Wrap(fmt::format("tag {}", tag), data.error());
    requests.emplace_back(i, WriteTagRequest(*path, *type, 1, *data));
    // A write reply carries no data, just the 4-byte header.
    replies.push_back(4);
  }
  // From here a failure is not undone: earlier batches, and other tags of the same batch, may
  // already be written. The error names the first failed tag of its batch.
  for (const Batch& b : Pack(requests, replies)) {
    Bytes storage;
    auto got = runBatch(b.requests, storage);
    if (!got) return Fail(got.error());
    for (size_t k = 0; k < b.index.size(); ++k)
      if ((*got)[k].status != kStatusOk) return Wrap(fmt::format("tag {}", values[b.index[k]].first), StatusError((*got)[k]));
  }
  return {};
}

void Client::keepAlive(std::stop_token st) {
  const Duration every = option_.KeepAlive;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(ka_mu_);
      // The predicate is constantly false, so a wait ends by the interval or a stop request.
      ka_cv_.wait_for(lk, st, every, [] { return false; });
    }
    if (st.stop_requested()) return;
    // Waits for a running exchange to finish, so the NOP cannot fall between a request and its
    // reply.
    std::lock_guard lk(mu_);
    // Traffic since the last look postpones the NOP by a whole interval: with 30 s, a reply just
    // after one look is 30 s old only by the look after next, so silence can last nearly 60 s.
    if (!up_ || std::chrono::steady_clock::now() - last_ < every) continue;
    // NOP has no reply; a connection that cannot take it is closed.
    if (auto r = sendEncap(kCmdNop, {}, 0, net::DeadlineAfter(option_.Timeout)); !r) {
      close();
    } else {
      last_ = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace corvane::protocol::cip
