// The connection pool behind Database, transactions and statement logging.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "db/conn.h"
#include "db/db.h"
#include "log/log.h"

namespace corvane::db {

using Clock = std::chrono::steady_clock;

// The pool's shared state. open_count covers idle, lent and currently opening connections; mu
// guards it, idle and the closed flag, and is released while a connection is opened, pinged, used
// or destroyed.
struct Database::Impl {
  Dialect dialect;
  std::string describe;
  std::function<Result<std::unique_ptr<detail::Conn>>()> open;
  PoolOptions pool;
  std::atomic<bool> show_sql{false};

  struct Idle {
    std::unique_ptr<detail::Conn> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Idle> idle;  // most recently used at the back
  int open_count = 0;
  bool closed = false;

  // A connection lent to one statement or transaction.
  struct Lease {
    Impl* impl = nullptr;
    std::unique_ptr<detail::Conn> conn;
    Clock::time_point created;
    Lease() = default;
    Lease(Lease&& o) noexcept : impl(o.impl), conn(std::move(o.conn)), created(o.created) { o.impl = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (impl) impl->Release(std::move(conn), created);
    }
  };

  bool Expired(Clock::time_point created, Clock::time_point now) const {
    return pool.max_lifetime.count() > 0 && now - created >= pool.max_lifetime;
  }

  Result<Lease> Acquire() {
    std::unique_lock lk(mu);
    // Fixed once, so wake-ups that find nothing do not extend it. It limits the wait for a free
    // connection, not the time that open takes.
    const auto deadline = Clock::now() + pool.wait_timeout;
    for (;;) {
      if (closed) return Fail(detail::DbError("sql: database is closed", kErrClosed));
      const auto now = Clock::now();
      while (!idle.empty()) {
        // Once out of the list the connection belongs to this call alone, so mu may be released
        // while it is pinged or destroyed.
        Idle c = std::move(idle.back());
        idle.pop_back();
        if (Expired(c.created, now)) {
          --open_count;
          lk.unlock();
          c.conn.reset();
          lk.lock();
          continue;
        }
        // A connection idle for a while may have been dropped by the server: check it first.
        if (dialect == Dialect::MySQL && now - c.idle_since > std::chrono::seconds(30)) {
          lk.unlock();
          bool ok = c.conn->Ping().has_value();
          lk.lock();
          if (!ok) {
            --open_count;
            lk.unlock();
            c.conn.reset();
            lk.lock();
            continue;
          }
        }
        Lease l;
        l.impl = this;
        l.conn = std::move(c.conn);
        l.created = c.created;
        return l;
      }
      if (pool.max_open <= 0 || open_count < pool.max_open) {
        // Reserved before mu is released, so parallel callers cannot pass the limit: with max_open
        // 10 and 9 open, the first caller makes it 10 and a second one waits.
        ++open_count;
        lk.unlock();
        auto c = open();
        lk.lock();
        if (!c) {
          --open_count;
          cv.notify_one();
          return Fail(c.error());
        }
        Lease l;
        l.impl = this;
        l.conn = std::move(*c);
        l.created = Clock::now();
        return l;
      }
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
        return Failf("sql: no free connection after {} ms (at most {} open)", pool.wait_timeout.count(),
                     pool.max_open);
    }
  }

  void Release(std::unique_ptr<detail::Conn> conn, Clock::time_point created) {
    std::unique_lock lk(mu);
    const auto now = Clock::now();
    // The idle limit is capped by the open limit: max_idle 10 with max_open 5 gives 5, while
    // max_open 0 means no limit and keeps 10.
    const int max_idle = pool.max_open > 0 ? std::min(pool.max_idle, pool.max_open) : pool.max_idle;
    // A null connection is tested before Broken is called on it. Once the pool is closed, lent
    // connections end here as they come back.
    if (closed || !conn || conn->Broken() || Expired(created, now) || static_cast<int>(idle.size()) >= max_idle) {
      --open_count;
      lk.unlock();
      conn.reset();
      cv.notify_one();
      return;
    }
    idle.push_back(Idle{std::move(conn), created, now});
    lk.unlock();
    cv.notify_one();
  }

  void Log(std::string_view sql, const Args& args, Clock::time_point start, int64_t rows, const Error* err) {
    if (!show_sql.load(std::memory_order_relaxed)) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto entry = log::Module("db");
    std::string text = RenderSQL(sql, args);
    if (err) entry.WithError(*err).Error("[{:.3f}ms] [rows:-] {}", ms, text);
    else entry.Info("[{:.3f}ms] [rows:{}] {}", ms, rows, text);
  }

  // Runs op on a pooled connection; a statement that failed before reaching the server on a
  // stale connection is tried once more on a fresh one.
  template <typename T, typename Op>
  Result<T> Run(std::string_view sql, const Args& args, Op&& op) {
    // Taken before Acquire, so the logged time includes waiting for a connection and a first
    // failed attempt.
    const auto start = Clock::now();
    Result<T> r = Fail("unreachable");
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The lease ends with each round, so a broken connection is dropped before the second
      // Acquire.
      auto lease = Acquire();
      if (!lease) {
        r = Fail(lease.error());
        break;
      }
      r = op(*lease->conn);
      // Both conditions are needed for a retry: a statement that may have reached the server is
      // not repeated, as an insert could then take effect twice.
      if (r || !lease->conn->Broken() || !lease->conn->RetrySafe()) break;
    }
    LogResult(sql, args, start, r);
    return r;
  }

  template <typename T>
  void LogResult(std::string_view sql, const Args& args, Clock::time_point start, const Result<T>& r) {
    if (!show_sql.load(std::memory_order_relaxed)) return;
    if (!r) {
      Log(sql, args, start, 0, &r.error());
    } else if constexpr (std::is_same_v<T, ExecResult>) {
      Log(sql, args, start, r->rows_affected, nullptr);
    } else {
      Log(sql, args, start, static_cast<int64_t>(r->size()), nullptr);
    }
  }
};

namespace {

// The executor of one transaction: every statement on the leased connection.
class TxExecutor final : public Executor {
 public:
  // Keeps references to the pool and the leased connection, so it must not outlive the Transaction
  // call. Nothing is retried here: another connection would not have the transaction's earlier
  // statements.
  TxExecutor(Database::Impl& impl, detail::Conn& conn) : impl_(impl), conn_(conn) {}
  Dialect dialect() const override { return impl_.dialect; }
  Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    auto start = Clock::now();
    auto r = conn_.Exec(sql, args);
    impl_.LogResult(sql, args, start, r);
    return r;
  }
  Result<Rows> Query(std::string_view sql, const Args& args) override {
    auto start = Clock::now();
    auto r = conn_.Query(sql, args);
    impl_.LogResult(sql, args, start, r);
    return r;
  }

 private:
  Database::Impl& impl_;
  detail::Conn& conn_;
};

}  // namespace

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leases point back to the Impl, so no statement or transaction may still be running here.
Database::~Database() { Close(); }

Dialect Database::dialect() const { return impl_->dialect; }

Result<ExecResult> Database::Exec(std::string_view sql, const Args& args) {
  return impl_->Run<ExecResult>(sql, args, [&](detail::Conn& c) { return c.Exec(sql, args); });
}

Result<Rows> Database::Query(std::string_view sql, const Args& args) {
  return impl_->Run<Rows>(sql, args, [&](detail::Conn& c) { return c.Query(sql, args); });
}

// fn must use the executor it is given. A call on the Database itself takes a second connection,
// outside the transaction, and with max_open 1 it waits for the connection this call holds until
// the timeout.
Result<> Database::Transaction(const std::function<Result<>(Executor&)>& fn, Isolation iso) {
  auto lease = impl_->Acquire();
  if (!lease) return Fail(lease.error());
  detail::Conn& conn = *lease->conn;
  TxExecutor tx(*impl_, conn);
  if (impl_->dialect == Dialect::MySQL) {
    const char* level = nullptr;
    switch (iso) {
      case Isolation::Default: break;
      case Isolation::ReadCommitted: level = "READ COMMITTED"; break;
      case Isolation::RepeatableRead: level = "REPEATABLE READ"; break;
      case Isolation::Serializable: level = "SERIALIZABLE"; break;
    }
    if (level) {
      // In MySQL this form sets the level of the next transaction alone, so it has to precede the
      // start and does not stick to the pooled connection.
      if (auto r = tx.Exec(fmt::format("SET TRANSACTION ISOLATION LEVEL {}", level), {}); !r) return Fail(r.error());
    }
    if (auto r = tx.Exec("START TRANSACTION", {}); !r) return Fail(r.error());
  } else {
    // Takes SQLite's write lock at the start, so a conflict with another writer shows here and not
    // at a later write; iso has no effect.
    if (auto r = tx.Exec("BEGIN IMMEDIATE", {}); !r) return Fail(r.error());
  }
  struct Rollback {
    TxExecutor& tx;
    bool armed = true;
    // Also runs when fn throws. The guard is declared after lease, so the rollback is sent before
    // the connection returns to the pool.
    ~Rollback() {
      if (armed) (void)tx.Exec("ROLLBACK", {});
    }
  } guard{tx};
  auto r = fn(tx);
  if (!r) return r;  // the guard rolls back
  // Disarmed before COMMIT, because a failed commit sends its own rollback below.
  guard.armed = false;
  if (auto c = tx.Exec("COMMIT", {}); !c) {
    (void)tx.Exec("ROLLBACK", {});
    return Fail(c.error());
  }
  return {};
}

Result<> Database::Ping() {
  auto lease = impl_->Acquire();
  if (!lease) return Fail(lease.error());
  return lease->conn->Ping();
}

void Database::SetShowSQL(bool on) { impl_->show_sql.store(on); }
bool Database::ShowSQL() const { return impl_->show_sql.load(); }
std::string Database::Describe() const { return impl_->describe; }

void Database::Close() {
  std::deque<Impl::Idle> idle;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
    // Lent connections stay counted until Release drops them; Close does not wait for them. A
    // second Close finds the list empty and changes nothing.
    impl_->open_count -= static_cast<int>(idle.size());
  }
  // Every waiter has to wake, to fail with the closed error instead of waiting for its timeout.
  impl_->cv.notify_all();
  idle.clear();
}

Result<std::shared_ptr<Database>> Database::OpenSQLite(const std::string& path, const SQLiteOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->dialect = Dialect::SQLite;
  impl->describe = "sqlite:" + path;
  // At least 1, because 0 would mean no limit to the pool.
  impl->pool.max_open = std::max(1, opts.connections);
  impl->pool.max_idle = impl->pool.max_open;
  // The wait limit is at least 30 s: a busy_timeout of 5 s gives 30 s, one of 60 s gives 60 s.
  impl->pool.wait_timeout = std::max<std::chrono::milliseconds>(opts.busy_timeout, std::chrono::seconds(30));
  impl->open = [path, opts] { return detail::OpenSQLiteConn(path, opts); };
  auto first = impl->open();
  if (!first) return Fail(first.error());
  auto db = std::make_shared<Database>(std::move(impl));
  db->impl_->open_count = 1;
  db->impl_->idle.push_back(Impl::Idle{std::move(*first), Clock::now(), Clock::now()});
  return db;
}

Result<std::shared_ptr<Database>> Database::OpenMySQL(const MySQLDsn& dsn, const PoolOptions& pool) {
  auto impl = std::make_unique<Impl>();
  impl->dialect = Dialect::MySQL;
  impl->describe = "mysql:" + dsn.Redacted();
  impl->pool = pool;
  impl->open = [dsn] { return detail::OpenMySQLConn(dsn); };
  auto first = impl->open();
  if (!first) return Fail(first.error());
  if (auto p = (*first)->Ping(); !p) return Fail(p.error());
  auto db = std::make_shared<Database>(std::move(impl));
  db->impl_->open_count = 1;
  // Needs the count of 1 set above: with max_idle 0 the connection is dropped here and the count
  // returns to 0.
  db->impl_->Release(std::move(*first), Clock::now());
  return db;
}

}  // namespace corvane::db
