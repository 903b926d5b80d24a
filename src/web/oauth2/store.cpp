// The token store and its two key spaces (Redis, memory).
#include <algorithm>
#include <mutex>

#include "random/random.h"
#include "web/oauth2/oauth2.h"

namespace corvane::web::oauth2 {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Keeps OAuth2 token records in a key-value space with expiry and finds them again by code, access
// token or refresh token. A code record sits directly under its code. Any other record sits under
// a random basic key, and its access and refresh keys hold that basic key, so a lookup by token
// takes two reads. TokenStore talks to the Keys interface alone, and the factory functions choose
// the Redis or the in-memory space behind it. Both spaces turn lifetimes into milliseconds with
// the same helper, and the in-memory one guards its map with a mutex.
int64_t TtlMillis(nanoseconds ttl) {
  // The cast cuts toward zero, so 1.9 ms becomes 1 and 0.4 ms becomes 0. The floor of 1 matters
  // because Redis refuses a PX of zero or less; a lifetime that has already run out is stored for
  // one millisecond instead of failing the write.
  return std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(ttl).count());
}

class RedisKeySpace final : public Keys {
 public:
  RedisKeySpace(std::shared_ptr<cache::redis::Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  Result<> PutAll(const std::vector<Put>& puts) override {
    std::vector<cache::redis::Command> cmds;
    cmds.reserve(puts.size());
    // Value and expiry travel in one SET, so a key can't be left behind without a lifetime.
    for (const auto& p : puts) cmds.push_back({"SET", prefix_ + p.key, p.value, "PX", std::to_string(TtlMillis(p.ttl))});
    // A lone command needs no transaction around it; this is the path of a code record.
    if (cmds.size() == 1) {
      auto r = client_->Do(cmds.front());
      if (!r) return std::unexpected(r.error());
      return {};
    }
    auto r = client_->Transaction(cmds);
    if (!r) return std::unexpected(r.error());
    // Redis can run a transaction and still report an error for a single command in it, so the
    // replies are searched too.
    return cache::redis::FirstError(*r);
  }

  Result<std::optional<std::string>> Get(const std::string& key) override {
    auto r = client_->Do({"GET", prefix_ + key});
    if (!r) return std::unexpected(r.error());
    // A nil reply means the key is absent or expired. That is an empty optional, not an error, and
    // callers tell the two apart.
    if (r->IsNil()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(r->str));
  }

  Result<bool> Del(const std::string& key) override {
    auto r = client_->Do({"DEL", prefix_ + key});
    if (!r) return std::unexpected(r.error());
    // DEL answers with the number of keys it removed, so false means there was nothing left to
    // delete.
    return r->integer > 0;
  }

  Result<bool> Exists(const std::string& key) override {
    auto r = client_->Do({"EXISTS", prefix_ + key});
    if (!r) return std::unexpected(r.error());
    return r->integer > 0;
  }

  Time Now() override { return Time::Now(); }

 private:
  std::shared_ptr<cache::redis::Client> client_;
  std::string prefix_;
};

// Does the work of Redis expiry by hand: each item carries its end time, readers drop a stale item
// when they meet it, and writes sweep out the rest now and then.
class MemoryKeySpace final : public Keys {
 public:
  explicit MemoryKeySpace(Clock now) : now_(std::move(now)) {}

  Result<> PutAll(const std::vector<Put>& puts) override {
    Time now = Now();
    std::lock_guard lk(mu_);
    // The sweep visits the whole map, so it runs at most once a minute while the clock moves
    // forward: after a sweep at 12:00:00, a write at 12:00:30 skips it and one at 12:01:00 runs
    // it. The last test covers a clock that was set back, which would otherwise hold up sweeping
    // until it caught up.
    if (swept_.IsZero() || now >= swept_.Add(std::chrono::minutes(1)) || now < swept_) {
      std::erase_if(items_, [&](const auto& kv) { return kv.second.expires <= now; });
      swept_ = now;
    }
    // An existing key gets both a new value and a new expiry, as with SET in Redis.
    for (const auto& p : puts) items_[p.key] = Item{p.value, now.Add(milliseconds(TtlMillis(p.ttl)))};
    return {};
  }

  Result<std::optional<std::string>> Get(const std::string& key) override {
    Time now = Now();
    std::lock_guard lk(mu_);
    auto it = Live(key, now);
    if (it == items_.end()) return std::optional<std::string>();
    // The value is copied while the lock is held, since another thread may erase the item right
    // after.
    return std::optional<std::string>(it->second.value);
  }

  Result<bool> Del(const std::string& key) override {
    Time now = Now();
    std::lock_guard lk(mu_);
    auto it = Live(key, now);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  Result<bool> Exists(const std::string& key) override {
    Time now = Now();
    std::lock_guard lk(mu_);
    return Live(key, now) != items_.end();
  }

  // An empty clock falls back to the system time; passing one lets the caller control expiry.
  Time Now() override { return now_ ? now_() : Time::Now(); }

 private:
  struct Item {
    std::string value;
    Time expires;
  };

  // The entry of a key unless it has expired (an expired one is dropped).
  std::map<std::string, Item>::iterator Live(const std::string& key, const Time& now) {
    // The caller must hold the mutex, and the iterator is good only while it does. An item whose
    // end equals the current time already counts as expired.
    auto it = items_.find(key);
    if (it != items_.end() && it->second.expires <= now) {
      items_.erase(it);
      return items_.end();
    }
    return it;
  }

  Clock now_;
  std::mutex mu_;
  std::map<std::string, Item> items_;
  Time swept_;
};

}  // namespace

std::shared_ptr<Keys> RedisKeys(std::shared_ptr<cache::redis::Client> client, std::string prefix) {
  return std::make_shared<RedisKeySpace>(std::move(client), std::move(prefix));
}

std::shared_ptr<Keys> MemoryKeys(Clock now) { return std::make_shared<MemoryKeySpace>(std::move(now)); }

std::shared_ptr<Store> NewRedisStore(std::shared_ptr<cache::redis::Client> client, std::string prefix) {
  return std::make_shared<TokenStore>(RedisKeys(std::move(client), std::move(prefix)));
}

std::shared_ptr<Store> NewMemoryStore(Clock now) { return std::make_shared<TokenStore>(MemoryKeys(std::move(now))); }

TokenStore::TokenStore(std::shared_ptr<Keys> keys) : keys_(std::move(keys)) {}

// Writes a code record under one key, or a token record under up to three. With a refresh token
// the writes are refresh to basic, access to basic and basic to record, handed over in one PutAll.
Result<> TokenStore::Create(const TokenInfo& t) {
  std::string record = Dump(ToJson(t));
  // A code wins: when it is set, the access and refresh fields get no keys of their own.
  if (!t.Code.empty()) return keys_->PutAll({{t.Code, std::move(record), t.CodeExpiresIn}});
  if (t.Access.empty()) return Fail("oauth2: token record without code or access token");
  std::string basic = random::UUIDHyphenated();
  nanoseconds access_ttl = t.AccessExpiresIn;
  nanoseconds record_ttl = access_ttl;
  std::vector<Keys::Put> puts;
  if (!t.Refresh.empty()) {
    // The lifetime left is counted from when the refresh token was created, not from now. One
    // created a day ago with seven days to live gives its key and the record six more days.
    record_ttl = t.RefreshCreateAt.Add(t.RefreshExpiresIn).Sub(keys_->Now());
    // The access key must not outlive the record it leads to: with two hours of access but one
    // hour of refresh left, both end after one hour.
    access_ttl = std::min(access_ttl, record_ttl);
    puts.push_back({t.Refresh, basic, record_ttl});
  }
  puts.push_back({t.Access, basic, access_ttl});
  puts.push_back({basic, std::move(record), record_ttl});
  return keys_->PutAll(puts);
}

Result<std::optional<TokenInfo>> TokenStore::GetRecord(const std::string& key) {
  auto text = keys_->Get(key);
  if (!text) return std::unexpected(text.error());
  // Two layers are unpacked here: the outer one is the failure of the read, the inner one the
  // absence of the key.
  if (!*text) return std::optional<TokenInfo>();
  auto t = TokenInfoFromJson(**text);
  if (!t) return std::unexpected(t.error());
  return std::optional<TokenInfo>(std::move(*t));
}

Result<std::optional<TokenInfo>> TokenStore::GetThroughBasic(std::string_view token) {
  if (token.empty()) return std::optional<TokenInfo>();
  auto basic = keys_->Get(std::string(token));
  if (!basic) return std::unexpected(basic.error());
  if (!*basic) return std::optional<TokenInfo>();
  // If the basic key is gone by now, the result is empty, just as for an unknown token.
  return GetRecord(**basic);
}

Result<std::optional<TokenInfo>> TokenStore::GetByCode(std::string_view code) {
  if (code.empty()) return std::optional<TokenInfo>();
  return GetRecord(std::string(code));
}

Result<std::optional<TokenInfo>> TokenStore::GetByAccess(std::string_view access) { return GetThroughBasic(access); }

Result<std::optional<TokenInfo>> TokenStore::GetByRefresh(std::string_view refresh) { return GetThroughBasic(refresh); }

Result<bool> TokenStore::RemoveByCode(std::string_view code) {
  if (code.empty()) return false;
  return keys_->Del(std::string(code));
}

// Deletes one token key, and the shared record as well once the partner token no longer needs it.
// The flag tells which side the token is on, and so which field of the record names the partner.
Result<bool> TokenStore::RemoveToken(std::string_view token, bool access) {
  if (token.empty()) return false;
  auto basic = keys_->Get(std::string(token));
  if (!basic) return std::unexpected(basic.error());
  if (!*basic) return false;
  // The token goes before the record is read, so it stops working even if a later step fails. The
  // basic key was fetched beforehand because this entry was the way to it.
  auto removed = keys_->Del(std::string(token));
  if (!removed) return removed;
  auto record = GetRecord(**basic);
  if (!record) return std::unexpected(record.error());
  if (!*record) return *removed;
  const std::string& other = access ? (*record)->Refresh : (*record)->Access;
  bool other_left = false;
  if (!other.empty()) {
    auto e = keys_->Exists(other);
    if (!e) return std::unexpected(e.error());
    other_left = *e;
  }
  // Removing the access token while the refresh key is still there keeps the record, so the
  // refresh token can still be looked up. Without a live partner nothing leads to the record any
  // more, and it goes too.
  if (!other_left) {
    if (auto d = keys_->Del(**basic); !d) return std::unexpected(d.error());
  }
  return *removed;
}

Result<bool> TokenStore::RemoveByAccess(std::string_view access) { return RemoveToken(access, true); }

Result<bool> TokenStore::RemoveByRefresh(std::string_view refresh) { return RemoveToken(refresh, false); }

}  // namespace corvane::web::oauth2
