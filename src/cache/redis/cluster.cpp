// Cluster client: the slot map comes from CLUSTER SLOTS on any known node and is reloaded after a
// MOVED redirect or a connection failure. Commands are repeated after a redirect or a failed
// connection, so they must be idempotent (all commands of the cache are).
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "cache/redis/internal.h"

namespace corvane::cache::redis::detail {

namespace {

// Redis Cluster divides its key space into this fixed number of hash slots.
constexpr int kSlots = 16384;
// Counts repeats after the first try, so a command gets at most four attempts.
constexpr int kMaxRedirects = 3;
constexpr auto kMinReloadGap = std::chrono::milliseconds(100);

struct Shard {
  std::string master;
  std::vector<std::string> replicas;
};

// Once parsed, a table is shared as const and replaced whole, so a caller can go on using its copy
// of the pointer without a lock while another thread loads a new map.
struct SlotTable {
  std::vector<Shard> shards;
  std::array<int16_t, kSlots> slot;  // shard index, -1 when no shard serves the slot
};

struct Redirect {
  std::string addr;
  bool asking = false;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsKeyless(const std::string& name) {
  static const char* const kNames[] = {"PING", "ECHO", "INFO", "CLUSTER", "READONLY", "READWRITE", "ASKING",
                                       "AUTH", "SELECT", "DBSIZE", "TIME", "COMMAND", "CONFIG", "CLIENT",
                                       "SCRIPT", "FLUSHALL", "FLUSHDB", "KEYS", "SCAN", "RANDOMKEY"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// Only names listed here may be sent to a replica; others with a key go to the master. A command
// that writes must therefore stay off this list.
bool IsReadOnly(const std::string& name) {
  static const char* const kNames[] = {"GET", "MGET", "STRLEN", "GETRANGE", "EXISTS", "TYPE", "TTL", "PTTL",
                                       "HGET", "HGETALL", "HMGET", "HKEYS", "HVALS", "HLEN", "HEXISTS",
                                       "LRANGE", "LLEN", "SMEMBERS", "SCARD", "SISMEMBER", "ZRANGE",
                                       "ZSCORE", "ZCARD"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// The key that routes a command; none for keyless commands.
std::optional<std::string_view> KeyOf(const Command& cmd, const std::string& name) {
  if (cmd.size() < 2 || IsKeyless(name)) return std::nullopt;
  if (name == "EVAL" || name == "EVALSHA") {
    // In EVAL script numkeys key, the key count is at index 2 and the first key at index 3; a
    // count of "0" means there is no key to route by.
    if (cmd.size() < 4 || cmd[2] == "0") return std::nullopt;
    return std::string_view(cmd[3]);
  }
  return std::string_view(cmd[1]);
}

std::string HostOf(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return "127.0.0.1";
  return host;
}

// "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381"; an empty host means the answering node's.
std::optional<Redirect> ParseRedirect(const std::string& err, const std::string& from) {
  Redirect r;
  std::string_view s(err);
  if (s.starts_with("MOVED ")) {
    s.remove_prefix(6);
  } else if (s.starts_with("ASK ")) {
    s.remove_prefix(4);
    r.asking = true;
  } else {
    return std::nullopt;
  }
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string addr(s.substr(sp + 1));
  if (!addr.empty() && addr[0] == ':') {
    std::string host = HostOf(from);
    // For ":6381" answered by node1:7000 this gives node1:6381. A host that itself contains a
    // colon, as IPv6 does, needs brackets to keep the port separable.
    addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + addr;
  }
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return std::nullopt;
  r.addr = addr;
  return r;
}

// Both are temporary cluster states: TRYAGAIN while the keys of a multi-key command are split by a
// slot migration, CLUSTERDOWN while the cluster cannot serve the slot.
bool IsRetryable(const std::string& err) { return err.starts_with("TRYAGAIN") || err.starts_with("CLUSTERDOWN"); }

size_t Pick(size_t n) {
  // One generator per thread, so picking needs no lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Each entry is first slot, last slot, then nodes with the master first: 0, 5460, m, r makes slots
// 0 to 5460 point to a shard with master m and replica r. Entries of another shape or with an
// invalid range are skipped, and their slots stay -1.
Result<std::shared_ptr<const SlotTable>> ParseSlots(const Reply& r, const std::string& from) {
  if (r.type != Reply::Type::Array) return Fail("redis: CLUSTER SLOTS: unexpected reply");
  auto t = std::make_shared<SlotTable>();
  t->slot.fill(-1);
  std::map<std::string, size_t> by_master;
  for (const auto& e : r.elements) {
    if (e.type != Reply::Type::Array || e.elements.size() < 3) continue;
    long long lo = e.elements[0].integer, hi = e.elements[1].integer;
    if (lo < 0 || hi >= kSlots || lo > hi) continue;
    std::vector<std::string> nodes;
    for (size_t i = 2; i < e.elements.size(); ++i) {
      const auto& n = e.elements[i];
      if (n.type != Reply::Type::Array || n.elements.size() < 2) continue;
      std::string host = n.elements[0].str;
      // A node that does not know its own host name reports it empty or as "?"; the address that
      // was just reached is used in its place.
      if (host.empty() || host == "?") host = HostOf(from);
      nodes.push_back(JoinHostPort(host, n.elements[1].integer));
    }
    if (nodes.empty()) continue;
    // A master that serves several ranges gets one shard, with the replicas listed in its first
    // range.
    auto [it, fresh] = by_master.try_emplace(nodes[0], t->shards.size());
    if (fresh) t->shards.push_back(Shard{nodes[0], {nodes.begin() + 1, nodes.end()}});
    for (long long s = lo; s <= hi; ++s) t->slot[static_cast<size_t>(s)] = static_cast<int16_t>(it->second);
  }
  // A table therefore has at least one shard, which Route relies on when it picks a random master.
  if (t->shards.empty()) return Fail("redis: CLUSTER SLOTS: no slots served");
  return std::shared_ptr<const SlotTable>(std::move(t));
}

// Table supplies the slot map, Route picks an address from it, and Node returns the pool that
// performs the round trip. A MOVED reply or failed connection only marks the map stale; the next
// Table call reloads it. When both locks are needed, load_mu_ is taken before mu_, and mu_ is
// released before each round trip, so a slow node does not block users of other nodes.
class ClusterClient final : public Client {
 public:
  ClusterClient(const Options& o, std::vector<std::string> seeds)
      : seeds_(std::move(seeds)), cc_(MakeConnConfig(o, true)), pc_(MakePoolConfig(o)) {}

  Result<Reply> Do(const Command& cmd) override {
    auto r = Run(cmd, std::nullopt);
    if (!r) return r;
    // An error reply becomes a failure here, whereas Pipeline leaves it in its place among the
    // replies.
    if (r->IsError()) return Fail(r->str);
    return r;
  }

  Result<std::vector<Reply>> Pipeline(const std::vector<Command>& cmds) override {
    if (cmds.empty()) return std::vector<Reply>{};
    auto table = Table();
    if (!table) return std::unexpected(LoadError());
    std::map<std::string, std::vector<size_t>> groups;
    // Indexes keep each reply tied to its command: if node A gets commands 0 and 2, its second
    // reply goes to out[2]. Order is kept within a node's part, not between nodes.
    for (size_t i = 0; i < cmds.size(); ++i) groups[Route(cmds[i], table.get())].push_back(i);
    std::vector<Reply> out(cmds.size());
    std::vector<std::pair<size_t, std::optional<Redirect>>> redo;
    for (auto& [addr, idx] : groups) {
      std::vector<Command> part;
      // With a single group the indexes are simply 0 to n - 1, so the caller's array is sent
      // without copying.
      const Command* data = cmds.data();
      if (groups.size() > 1) {
        part.reserve(idx.size());
        for (size_t i : idx) part.push_back(cmds[i]);
        data = part.data();
      }
      auto r = Node(addr)->Roundtrip(data, idx.size());
      if (!r) {
        Invalidate();
        // No target is kept, so Run looks up the route again, possibly in a reloaded map.
        for (size_t i : idx) redo.emplace_back(i, std::nullopt);
        continue;
      }
      for (size_t k = 0; k < idx.size(); ++k) {
        Reply& rep = (*r)[k];
        if (rep.IsError()) {
          if (auto red = ParseRedirect(rep.str, addr)) {
            if (!red->asking) Invalidate();
            redo.emplace_back(idx[k], std::move(red));
            continue;
          }
          if (IsRetryable(rep.str)) {
            redo.emplace_back(idx[k], std::nullopt);
            continue;
          }
        }
        out[idx[k]] = std::move(rep);
      }
    }
    // Repeats run one by one after all the groups. If one fails for good, the whole call fails and
    // the caller gets no replies, although other commands may have taken effect.
    for (auto& [i, red] : redo) {
      auto r = Run(cmds[i], std::move(red));
      if (!r) return std::unexpected(r.error());
      out[i] = std::move(*r);
    }
    return out;
  }

  // Atomic per slot only: each slot gets its own MULTI/EXEC, in ascending slot order. If a later
  // one fails, the earlier ones stay applied. Keys are checked for the whole list before anything
  // is sent.
  Result<std::vector<Reply>> Transaction(const std::vector<Command>& cmds) override {
    if (cmds.empty()) return std::vector<Reply>{};
    std::map<uint16_t, std::vector<size_t>> slots;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto key = cmds[i].empty() ? std::nullopt : KeyOf(cmds[i], Upper(cmds[i][0]));
      if (!key) return Fail("redis: a transaction on a cluster needs a key in every command");
      slots[KeySlot(*key)].push_back(i);
    }
    std::vector<Reply> out(cmds.size());
    for (const auto& [slot, idx] : slots) {
      std::vector<Command> part;
      part.reserve(idx.size());
      for (size_t i : idx) part.push_back(cmds[i]);
      auto r = SlotTransaction(slot, part);
      if (!r) return std::unexpected(r.error());
      for (size_t k = 0; k < idx.size(); ++k) out[idx[k]] = std::move((*r)[k]);
    }
    return out;
  }

  bool IsCluster() const override { return true; }

  void CloseIdle() override {
    // The pools are copied out so that closing connections happens without holding mu_.
    std::vector<std::shared_ptr<NodePool>> nodes;
    {
      std::lock_guard lk(mu_);
      for (auto& [_, n] : nodes_) nodes.push_back(n);
    }
    for (auto& n : nodes) n->CloseIdle();
  }

 private:
  // Runs one command, following redirects; error replies other than redirects come back as replies.
  Result<Reply> Run(const Command& cmd, std::optional<Redirect> target) {
    Error last("redis: too many cluster redirects");
    for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
      std::string addr;
      bool asking = false;
      if (target) {
        addr = std::move(target->addr);
        asking = target->asking;
        // A redirect target is used for one attempt; if that connection fails, the next attempt
        // goes by the slot map again.
        target.reset();
      } else {
        auto table = Table();
        if (!table) return std::unexpected(LoadError());
        addr = Route(cmd, table.get());
      }
      auto node = Node(addr);
      Result<std::vector<Reply>> r;
      if (asking) {
        // ASKING applies only to the next command on the same connection, so both go in one round
        // trip. Its own reply is then removed, leaving the command's reply in front.
        const Command pair[2] = {{"ASKING"}, cmd};
        r = node->Roundtrip(pair, 2);
        if (r) r->erase(r->begin());
      } else {
        r = node->Roundtrip(&cmd, 1);
      }
      if (!r) {
        last = r.error();
        Invalidate();
        continue;
      }
      Reply rep = std::move(r->front());
      if (rep.IsError()) {
        if (auto red = ParseRedirect(rep.str, addr)) {
          // ASK means that the slot is still migrating and belongs to its old node, so the map
          // remains right; only MOVED makes it stale. Either way the next attempt goes straight to
          // the named node.
          if (!red->asking) Invalidate();
          target = std::move(red);
          last = Error(rep.str);
          continue;
        }
        if (IsRetryable(rep.str)) {
          last = Error(rep.str);
          Invalidate();
          // Waits 10, 20, 40 and 80 ms over the four attempts.
          std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
          continue;
        }
      }
      return rep;
    }
    return std::unexpected(last);
  }

  // One MULTI/EXEC on the master of a slot, following a redirect of its queued commands (the
  // slot moved: nothing of the transaction ran) like a single command's.
  Result<std::vector<Reply>> SlotTransaction(uint16_t slot, const std::vector<Command>& cmds) {
    Error last("redis: too many cluster redirects");
    std::optional<Redirect> target;
    for (int attempt = 0; attempt <= kMaxRedirects; ++attempt) {
      std::string addr;
      bool asking = false;
      if (target) {
        addr = std::move(target->addr);
        asking = target->asking;
        target.reset();
      } else {
        auto table = Table();
        if (!table) return std::unexpected(LoadError());
        int shard = table->slot[slot];
        // A slot without a shard is tried on a random master, whose redirect or CLUSTERDOWN reply
        // then decides the next step.
        addr = shard < 0 ? table->shards[Pick(table->shards.size())].master
                         : table->shards[static_cast<size_t>(shard)].master;
      }
      auto all = WrapTransaction(cmds.data(), cmds.size());
      // ASKING stays in force for the commands queued inside MULTI.
      if (asking) all.insert(all.begin(), Command{"ASKING"});
      const size_t first = asking ? 1 : 0;
      auto r = Node(addr)->Roundtrip(all.data(), all.size());
      if (!r) {
        last = r.error();
        Invalidate();
        continue;
      }
      bool again = false;
      // The replies are MULTI, one per queued command, then EXEC, with ASKING's in front if it was
      // sent. Two commands thus answer at indexes 1 and 2, or at 2 and 3 after ASKING. The first
      // error found decides whether to try again.
      for (size_t k = first + 1; k <= first + cmds.size(); ++k) {
        const Reply& rep = (*r)[k];
        if (!rep.IsError()) continue;
        if (auto red = ParseRedirect(rep.str, addr)) {
          if (!red->asking) Invalidate();
          target = std::move(red);
          again = true;
        } else if (IsRetryable(rep.str)) {
          Invalidate();
          std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
          again = true;
        }
        last = Error(rep.str);
        break;
      }
      if (again) continue;
      return ExecReplies(*r, first, cmds.size());
    }
    return std::unexpected(last);
  }

  // The node for a command: the key's master, or for reads any node of its shard; keyless
  // commands and unserved slots go to a random master.
  std::string Route(const Command& cmd, const SlotTable* t) {
    if (cmd.empty()) return t->shards[Pick(t->shards.size())].master;
    const std::string name = Upper(cmd[0]);
    auto key = KeyOf(cmd, name);
    if (!key) return t->shards[Pick(t->shards.size())].master;
    int idx = t->slot[KeySlot(*key)];
    if (idx < 0) return t->shards[Pick(t->shards.size())].master;
    const Shard& s = t->shards[static_cast<size_t>(idx)];
    if (IsReadOnly(name) && !s.replicas.empty()) {
      // With two replicas, 0 picks the master and 1 or 2 a replica, each equally likely. Redis
      // replicates asynchronously, so such a read can be slightly behind the last write.
      size_t k = Pick(s.replicas.size() + 1);
      return k == 0 ? s.master : s.replicas[k - 1];
    }
    return s.master;
  }

  std::shared_ptr<NodePool> Node(const std::string& addr) {
    // Pools are made on first use, also for addresses learned from a redirect, and stay in the
    // map. The shared pointer lets callers use the pool after the lock is released.
    std::lock_guard lk(mu_);
    auto& n = nodes_[addr];
    if (!n) n = std::make_shared<NodePool>(addr, cc_, pc_);
    return n;
  }

  void Invalidate() {
    std::lock_guard lk(mu_);
    stale_ = true;
  }

  // The slot map; loaded when absent or stale (at most once per 100 ms while it stays stale).
  std::shared_ptr<const SlotTable> Table() {
    {
      std::lock_guard lk(mu_);
      // A stale map is still used within the gap: loaded at 0 ms and marked stale at 40 ms, it is
      // returned until 100 ms have passed. Redirects keep commands working meanwhile.
      if (table_ && (!stale_ || Clock::now() - loaded_at_ < kMinReloadGap)) return table_;
    }
    std::lock_guard load(load_mu_);
    {
      std::lock_guard lk(mu_);
      // Checked again because another thread may have finished loading while this one waited for
      // load_mu_.
      if (table_ && (!stale_ || Clock::now() - loaded_at_ < kMinReloadGap)) return table_;
    }
    auto t = Load();
    std::lock_guard lk(mu_);
    // Set after a failed load too, so an unreachable cluster is not asked on each call while an
    // old map exists. That old map is then returned; the result is null only if no load has ever
    // succeeded.
    loaded_at_ = Clock::now();
    if (t) {
      table_ = std::move(*t);
      stale_ = false;
    } else {
      load_error_ = t.error();
    }
    return table_;
  }

  Error LoadError() {
    std::lock_guard lk(mu_);
    return load_error_;
  }

  // Must be called without mu_, which both this method and Node lock. The first node that gives a
  // usable map wins. Nodes of the last map follow the seeds, so the client can still recover when
  // none of the configured addresses answers.
  Result<std::shared_ptr<const SlotTable>> Load() {
    std::vector<std::string> candidates = seeds_;
    {
      std::lock_guard lk(mu_);
      if (table_)
        for (const auto& s : table_->shards) {
          candidates.push_back(s.master);
          candidates.insert(candidates.end(), s.replicas.begin(), s.replicas.end());
        }
    }
    Error last("redis: no cluster node");
    std::vector<std::string> tried;
    const Command cmd{"CLUSTER", "SLOTS"};
    for (const auto& addr : candidates) {
      // Seeds often appear in the map as well; each address is asked once per load.
      if (std::find(tried.begin(), tried.end(), addr) != tried.end()) continue;
      tried.push_back(addr);
      auto r = Node(addr)->Roundtrip(&cmd, 1);
      if (!r) {
        last = r.error();
        continue;
      }
      if (r->front().IsError()) {
        last = Error(r->front().str);
        continue;
      }
      auto t = ParseSlots(r->front(), addr);
      if (t) return t;
      last = t.error();
    }
    return std::unexpected(last);
  }

  const std::vector<std::string> seeds_;
  const ConnConfig cc_;
  const PoolConfig pc_;
  std::mutex load_mu_;  // one CLUSTER SLOTS load at a time
  std::mutex mu_;       // guards the fields below
  std::map<std::string, std::shared_ptr<NodePool>> nodes_;
  std::shared_ptr<const SlotTable> table_;
  bool stale_ = false;
  Clock::time_point loaded_at_{};
  Error load_error_{"redis: cluster slots not loaded"};
};

}  // namespace

// No slot map is loaded here. The first command does that, so an unreachable cluster shows up as
// that command's error.
std::shared_ptr<Client> NewClusterClient(const Options& o, std::vector<std::string> seeds) {
  return std::make_shared<ClusterClient>(o, std::move(seeds));
}

}  // namespace corvane::cache::redis::detail
