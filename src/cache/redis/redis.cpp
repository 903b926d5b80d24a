/*
 * Creates and shares the process's Redis client and implements the single-node kind on top of one
 * NodePool. NewClient picks the single-node or cluster client from the number of addresses. Init
 * pings a new client and passes it to SetCurrent, which stores it under a mutex; GetBytes and
 * GetHash fetch it through Current for each call. WrapTransaction and ExecReplies belong together:
 * the second relies on the reply order that the first sets up.
 */
#include "cache/redis/redis.h"

#include <atomic>

#include <mutex>

#include "cache/redis/internal.h"

namespace corvane::cache::redis {

namespace {

// Shared by NilError and IsNil, so an absent value is recognised by its code and not by its
// message.
constexpr std::string_view kNilCode = "redis.nil";

class SingleClient final : public Client {
 public:
  explicit SingleClient(const Options& o)
      : pool_(o.addr, detail::MakeConnConfig(o, false), detail::MakePoolConfig(o)) {}

  // An error reply becomes a failed Result here, whereas Pipeline leaves it in the list. Nil
  // passes through as a normal reply.
  Result<Reply> Do(const Command& cmd) override {
    auto r = pool_.Roundtrip(&cmd, 1);
    if (!r) return std::unexpected(r.error());
    Reply rep = std::move(r->front());
    if (rep.IsError()) return Fail(rep.str);
    return rep;
  }

  Result<std::vector<Reply>> Pipeline(const std::vector<Command>& cmds) override {
    // An empty list returns before a connection is taken, so it succeeds even when the server is
    // down.
    if (cmds.empty()) return std::vector<Reply>{};
    return pool_.Roundtrip(cmds.data(), cmds.size());
  }

  Result<std::vector<Reply>> Transaction(const std::vector<Command>& cmds) override {
    if (cmds.empty()) return std::vector<Reply>{};
    auto all = detail::WrapTransaction(cmds.data(), cmds.size());
    auto r = pool_.Roundtrip(all.data(), all.size());
    if (!r) return std::unexpected(r.error());
    return detail::ExecReplies(*r, 0, cmds.size());
  }

  bool IsCluster() const override { return false; }
  void CloseIdle() override { pool_.CloseIdle(); }

 private:
  detail::NodePool pool_;
};

// The shared client; never destroyed, so tasks still running at exit do not see it go.
struct Shared {
  std::mutex mu;
  std::shared_ptr<Client> client;
};
// The static is initialised once, on first use, even when several threads arrive together.
Shared& TheShared() {
  static Shared* s = new Shared;
  return *s;
}

// Each byte enters at the top, and a 1 shifted out mixes in 0x1021. For the single byte 0x01, crc
// starts at 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021. An empty key gives 0.
uint16_t Crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace

namespace detail {
std::shared_ptr<Client> NewSingleClient(const Options& o) { return std::make_shared<SingleClient>(o); }

std::vector<Command> WrapTransaction(const Command* cmds, size_t n) {
  std::vector<Command> all;
  all.reserve(n + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), cmds, cmds + n);
  all.push_back({"EXEC"});
  return all;
}

// With first 0 and n 2, MULTI's reply is at 0, the queued commands' at 1 and 2 and EXEC's at 3, so
// at least four replies are needed. The results are moved out of replies. Errors of commands that
// failed while EXEC ran stay in the returned list.
Result<std::vector<Reply>> ExecReplies(std::vector<Reply>& replies, size_t first, size_t n) {
  if (replies.size() < first + n + 2) return Fail("redis: short transaction reply");
  if (replies[first].IsError()) return Fail(replies[first].str);
  // A command refused while queueing names the cause; EXEC then only says EXECABORT.
  for (size_t i = first + 1; i <= first + n; ++i)
    if (replies[i].IsError()) return Fail(replies[i].str);
  Reply& exec = replies[first + n + 1];
  if (exec.IsError()) return Fail(exec.str);
  // Redis answers EXEC with nil when a watched key has changed; none of the commands has run then.
  if (exec.IsNil()) return Fail("redis: transaction aborted");
  if (exec.type != Reply::Type::Array || exec.elements.size() != n) return Fail("redis: unexpected EXEC reply");
  return std::move(exec.elements);
}
}  // namespace detail

// MakeConnConfig and MakePoolConfig fall back to the same numbers, so a changed default has to be
// changed there too.
void ApplyDefaults(Options& o) {
  if (o.idle_timeout <= 0) o.idle_timeout = 240;
  if (o.connect_timeout <= 0) o.connect_timeout = 10;
  if (o.read_timeout <= 0) o.read_timeout = 10;
  if (o.write_timeout <= 0) o.write_timeout = 10;
}

std::vector<std::string> SplitAddrs(std::string_view addr) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the part after a trailing comma be looked at as well; start then passes the size
  // and ends the loop. "a:1, ,b:2" gives "a:1" and "b:2".
  while (start <= addr.size()) {
    size_t end = addr.find(',', start);
    if (end == std::string_view::npos) end = addr.size();
    std::string_view part = addr.substr(start, end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

Error NilError() { return Error("redis: nil").WithCode(std::string(kNilCode)); }
bool IsNil(const Error& e) { return e.Is(kNilCode); }

Result<> FirstError(const std::vector<Reply>& replies) {
  for (const auto& r : replies)
    if (r.IsError()) return Fail(r.str);
  return {};
}

std::shared_ptr<Client> NewClient(Options opts) {
  ApplyDefaults(opts);
  auto addrs = SplitAddrs(opts.addr);
  if (addrs.size() >= 2) return detail::NewClusterClient(opts, std::move(addrs));
  // Uses the trimmed form, so " host:6379," works. With no address left, opts.addr stays as it was
  // and the first call fails with an invalid address.
  if (addrs.size() == 1) opts.addr = addrs.front();
  return detail::NewSingleClient(opts);
}

// "{u1}.a" and "{u1}.b" both hash "u1" and share a slot. Only the first "{" counts, and for "{}x"
// the whole key is hashed because the tag is empty.
uint16_t KeySlot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  return Crc16(key) & 16383;  // a cluster has 16384 slots: CRC16 modulo 16384
}

Result<> Init(Options& opts) {
  ApplyDefaults(opts);
  auto client = NewClient(opts);
  // The ping comes before SetCurrent, so a failure leaves the previous shared client in place.
  if (auto r = client->Do({"PING"}); !r) return std::unexpected(r.error());
  SetCurrent(std::move(client));
  return {};
}

// The returned copy keeps the client alive for the caller even if SetCurrent replaces it
// meanwhile.
std::shared_ptr<Client> Current() {
  auto& s = TheShared();
  std::lock_guard lk(s.mu);
  return s.client;
}

namespace {
std::atomic<bool> g_active{false};
}  // namespace

void SetCurrent(std::shared_ptr<Client> c) {
  auto& s = TheShared();
  std::lock_guard lk(s.mu);
  // After the swap c holds the old client. As a parameter it outlives the lock, so if this was the
  // last reference, its connections close with the mutex already released.
  s.client.swap(c);
  g_active.store(s.client != nullptr, std::memory_order_release);
}

// The answer may be outdated by the time the caller acts on it, so Current can still return
// nullptr after a true.
bool Active() { return g_active.load(std::memory_order_acquire); }

namespace {
// Error replies have already been turned into errors by Do. An integer or array is refused, not
// converted.
Result<std::string> StringReply(Result<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->IsNil()) return std::unexpected(NilError());
  if (r->type != Reply::Type::String && r->type != Reply::Type::Status)
    return Fail("redis: unexpected reply type");
  return std::move(r->str);
}
}  // namespace

// A key that holds an empty string succeeds with "", which keeps it distinct from an absent key.
Result<std::string> GetBytes(std::string_view key) {
  auto c = Current();
  if (!c) return Fail("redis: client not initialised");
  return StringReply(c->Do({"GET", std::string(key)}));
}

Result<std::string> GetHash(std::string_view key, std::string_view field) {
  auto c = Current();
  if (!c) return Fail("redis: client not initialised");
  return StringReply(c->Do({"HGET", std::string(key), std::string(field)}));
}

}  // namespace corvane::cache::redis
