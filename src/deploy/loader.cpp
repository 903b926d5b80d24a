/*
 * Turns a ZIP package into decoded rows and swaps them for the stored configuration. LoadDatas
 * drives it: ReadPackage opens the archive over the caller's bytes, inflates the entries one after
 * another against a shared budget and decodes them; then the channels are stopped,
 * ReplaceConfiguration runs in a transaction, and the channels are started again. The checks that
 * can refuse a package come before the stop. One mutex serialises loads, and a second guards the
 * process-wide stop and start pair.
 */
#include <zip.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "datachannel/supervisor.h"
#include "deploy/deploy.h"
#include "deploy/internal.h"
#include "eventbus/eventbus.h"
#include "log/log.h"
#include "models/models.h"
#include "service/data_channel_groups_store.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"
#include "util/json.h"
#include "util/time.h"

namespace corvane::deploy {

namespace {

// These are looked up by full archive path, so "backup/device_points.json" does not match
// kPointsEntry.
constexpr std::string_view kGroupsEntry = "data_channel_groups.json";
constexpr std::string_view kChannelsEntry = "data_channels.json";
constexpr std::string_view kPointsEntry = "device_points.json";

std::string ZipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to e, so it is copied before zip_error_fini releases it.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// An archive opened read-only over bytes the caller keeps alive.
class Archive {
 public:
  ~Archive() {
    // Discarding closes the archive without writing and releases the source it took over. za_ is
    // null when Open failed.
    if (za_) zip_discard(za_);
  }
  Result<> Open(std::string_view bytes) {
    // An empty input would open as an empty archive, which deletes the whole configuration.
    if (bytes.empty()) return Wrap("create zip reader error", Error(ZipErrorText(ZIP_ER_NOZIP)));
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer, which stays the caller's.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      Error e(zip_error_strerror(&err));
      zip_error_fini(&err);
      return Wrap("create zip reader error", e);
    }
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za_) {
      // libzip takes over the source only when the open succeeds; after a failure it must be freed
      // here.
      zip_source_free(src);
      Error e(zip_error_strerror(&err));
      zip_error_fini(&err);
      return Wrap("create zip reader error", e);
    }
    zip_error_fini(&err);
    return {};
  }

  // Non-directory entries by name; the last of equal names wins.
  std::map<std::string, zip_uint64_t, std::less<>> Index() const {
    // std::less<> lets find and contains take a string_view without building a std::string.
    std::map<std::string, zip_uint64_t, std::less<>> out;
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      std::string_view s(name);
      if (s.empty() || s.back() == '/') continue;
      // A later entry overwrites the index of an earlier one with the same name.
      out[std::string(s)] = static_cast<zip_uint64_t>(i);
    }
    return out;
  }

  // Inflates one entry, counting against the shared budget.
  Result<std::string> Read(zip_uint64_t index, std::string_view name, size_t& budget, size_t cap) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // Refuses early when the archive states a size over the budget. The stated size may be absent
    // or wrong, so the loop below also counts the bytes really inflated.
    if (zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > budget) {
      return Failf("deploy package inflates to more than {} bytes", cap);
    }
    zip_file_t* f = zip_fopen_index(za_, index, 0);
    if (!f) return Failf("open {}: {}", name, zip_strerror(za_));
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        std::string e = zip_file_strerror(f);
        zip_fclose(f);
        return Failf("read {}: {}", name, e);
      }
      if (n == 0) break;
      if (static_cast<size_t>(n) > budget) {
        zip_fclose(f);
        return Failf("deploy package inflates to more than {} bytes", cap);
      }
      // budget is the caller's variable, so entries share it: with the default 200 MiB, an entry
      // of 150 MiB leaves 50 MiB for those read after it. The error text names cap, the full
      // allowance.
      budget -= static_cast<size_t>(n);
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return out;
  }

 private:
  zip_t* za_ = nullptr;
};

// Stops at the first value that fails to parse or convert and drops the rows gathered so far.
// Empty data gives no rows and no error, which is how a missing entry ends up emptying its table.
template <typename T, typename F>
Result<std::vector<T>> DecodeEntry(std::string_view data, F from_json) {
  std::vector<T> rows;
  auto r = detail::ForEachJsonValue(data, [&](std::string_view text) -> Result<> {
    auto j = ParseJson(text);
    if (!j) return Fail(j.error());
    auto rec = from_json(*j);
    if (!rec) return Fail(rec.error());
    rows.push_back(std::move(*rec));
    return {};
  });
  if (!r) return Fail(r.error());
  return rows;
}

// Held by LoadDatas from reading the package to publishing the event. It is not recursive, so a
// Stop or Run function that called LoadDatas on the same thread would deadlock.
std::mutex& LoadMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex& ChannelsMutex() {
  static std::mutex mu;
  return mu;
}
// Hold ChannelsMutex while using the returned reference, as SetChannels may swap the pair from
// another thread.
Channels& ProcessChannels() {
  static Channels c{[] { datachannel::Stop(); }, [] { return datachannel::Run(); }};
  return c;
}

}  // namespace

namespace detail {

// Finds where values end by counting brackets outside strings. In {"a":"}"} {"b":1} the brace at
// offset 6 lies in a string and is passed over, the one at offset 8 brings depth to 0, and fn gets
// offsets 0 to 8, then 10 to 16. Braces and square brackets share one counter, so a mismatched
// pair is left for the parser to reject.
Result<> ForEachJsonValue(std::string_view data, const std::function<Result<>(std::string_view)>& fn) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  const size_t n = data.size();
  while (true) {
    while (i < n && space(data[i])) ++i;
    if (i >= n) return {};
    const size_t start = i;
    const char c = data[i];
    if (c == '{' || c == '[') {
      size_t depth = 0;
      bool in_string = false;
      for (; i < n; ++i) {
        char ch = data[i];
        if (in_string) {
          if (ch == '\\') {
            // Skips the escaped character, so an escaped quote does not end the string.
            ++i;
          } else if (ch == '"') {
            in_string = false;
          }
          continue;
        }
        if (ch == '"') {
          in_string = true;
        } else if (ch == '{' || ch == '[') {
          ++depth;
        } else if (ch == '}' || ch == ']') {
          if (--depth == 0) {
            ++i;
            break;
          }
        }
      }
      // A backslash as the last byte moves i to n + 1: once for the escape, once for the loop.
      if (i > n) i = n;
    } else if (c == '"') {
      for (++i; i < n; ++i) {
        if (data[i] == '\\') {
          ++i;
        } else if (data[i] == '"') {
          ++i;
          break;
        }
      }
      if (i > n) i = n;
    } else {
      while (i < n && !space(data[i]) && std::string_view("{}[],:\"").find(data[i]) == std::string_view::npos) ++i;
      // It also guarantees that each round consumes at least one character.
      if (i == start) ++i;  // a lone structural character: let the parser name it
    }
    // The view points into data, so fn must copy what it wants to keep. Its first error ends the
    // walk.
    if (auto r = fn(data.substr(start, i - start)); !r) return r;
  }
}

Result<std::string> ReadAll(std::istream& in, size_t max) {
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read is usually short and sets the fail bit, yet gcount still tells how many bytes
    // arrived, so they are kept before the loop tests the stream again.
    std::streamsize got = in.gcount();
    if (got > 0) {
      if (out.size() + static_cast<size_t>(got) > max) return Failf("deploy package larger than {} bytes", max);
      out.append(buf, static_cast<size_t>(got));
    }
  }
  // Reaching the end sets eof and fail but not bad, which marks a real I/O error.
  if (in.bad()) return Fail("read deploy package: stream error");
  return out;
}

}  // namespace detail

Result<Package> ReadPackage(std::string_view bytes, const Limits& limits) {
  if (bytes.size() > limits.max_package) return Failf("deploy package larger than {} bytes", limits.max_package);
  Archive ar;
  if (auto r = ar.Open(bytes); !r) return Fail(r.error());
  auto index = ar.Index();
  // An archive without any of the three entries is no deploy package: applying it would delete
  // the whole configuration.
  if (!index.contains(kGroupsEntry) && !index.contains(kChannelsEntry) && !index.contains(kPointsEntry))
    return Failf("not a deploy package: it holds none of {}, {}, {}", kGroupsEntry, kChannelsEntry, kPointsEntry);
  // Declared outside the lambda so that the three reads draw on the same allowance.
  size_t budget = limits.max_inflated;
  auto entry = [&](std::string_view name) -> Result<std::string> {
    auto it = index.find(name);
    if (it == index.end()) return std::string();
    return ar.Read(it->second, name, budget, limits.max_inflated);
  };

  Package p;
  auto groups = entry(kGroupsEntry);
  if (!groups) return Fail(groups.error());
  auto g = DecodeEntry<models::DataChannelGroup>(*groups, [](const OrderedJson& j) {
    return models::DataChannelGroupFromJson(j);
  });
  if (!g) return Fail(g.error());
  p.Groups = std::move(*g);
  // The text is released once decoded, so the inflated text of two entries is not held at the same
  // time.
  groups->clear();
  groups->shrink_to_fit();

  auto channels = entry(kChannelsEntry);
  if (!channels) return Fail(channels.error());
  auto c = DecodeEntry<models::DataChannel>(*channels, [](const OrderedJson& j) {
    return models::DataChannelFromJson(j);
  });
  if (!c) return Fail(c.error());
  p.Channels = std::move(*c);
  channels->clear();
  channels->shrink_to_fit();

  auto points = entry(kPointsEntry);
  if (!points) return Fail(points.error());
  auto pt = DecodeEntry<models::DevicePoint>(*points, [](const OrderedJson& j) {
    return models::DevicePointFromJson(j);
  });
  if (!pt) return Fail(pt.error());
  p.Points = std::move(*pt);
  return p;
}

// Tables are emptied in the reverse of the order in which they are filled, so the groups are in
// place whenever channels are. An error returns at once with the work half done, and the caller's
// transaction has to undo it.
Result<> ReplaceConfiguration(db::Executor& ex, const Package& p) {
  const service::DevicePointsService points;
  const service::DatachannelService channels;
  const service::DataChannelGroupStore groups;
  if (auto r = points.DeleteAll(ex); !r) return r;
  if (auto r = channels.DeleteAll(ex); !r) return r;
  if (auto r = groups.DeleteAll(ex); !r) return r;

  if (auto r = groups.InsertAll(ex, p.Groups, kInsertBatchRows); !r) return r;
  // The package is const, so the times are filled in on a copy. All rows lacking a time get the
  // same now, and the two fields are tested separately.
  std::vector<models::DataChannel> stamped = p.Channels;
  const Time now = Time::Now();
  for (auto& c : stamped) {
    if (c.CreatedAt.IsZero()) c.CreatedAt = now;
    if (c.UpdatedAt.IsZero()) c.UpdatedAt = now;
  }
  if (auto r = channels.InsertAll(ex, stamped, kInsertBatchRows); !r) return r;
  return points.InsertAll(ex, p.Points, kInsertBatchRows);
}

Channels SetChannels(Channels c) {
  std::lock_guard lk(ChannelsMutex());
  // After the swap c holds the old pair; passing that back to SetChannels restores it.
  std::swap(ProcessChannels(), c);
  return c;
}

Result<> LoadDatas(std::string_view package, const Options& opts) {
  std::lock_guard load(LoadMutex());

  auto pkg = ReadPackage(package, opts.limits);
  if (!pkg) return Fail(pkg.error());

  // Works on copies, so a SetChannels call during the load does not change the pair in use. An
  // empty member is filled in on its own, so a caller may override just one of the two.
  Channels ch = opts.channels;
  if (!ch.Stop || !ch.Run) {
    std::lock_guard lk(ChannelsMutex());
    if (!ch.Stop) ch.Stop = ProcessChannels().Stop;
    if (!ch.Run) ch.Run = ProcessChannels().Run;
  }
  if (!ch.Stop || !ch.Run) return Fail("deploy: channel control not set");
  auto database = opts.database ? opts.database() : models::Handle();
  if (!database) return Fail(database.error());

  // Both outcomes of the transaction below lead to ch.Run(), so keep any new step that can return
  // early above this line.
  ch.Stop();
  auto tx = (*database)->Transaction([&](db::Executor& ex) { return ReplaceConfiguration(ex, *pkg); });
  if (!tx) {
    // The old configuration is still stored: collect on it again.
    if (auto r = ch.Run(); !r) log::Module("deploy").WithError(r.error()).Error("restart channels after failed deploy");
    // The caller gets the transaction's error; a failed restart is just logged, so it does not
    // hide the cause.
    return Fail(tx.error());
  }
  // The result is kept until the event is out: the new configuration is already committed, so
  // subscribers are told even when the restart failed.
  auto run = ch.Run();
  eventbus::DeployEvent ev;
  if (opts.bus) {
    opts.bus->Publish(ev);
  } else {
    eventbus::Publish(ev);
  }
  if (!run) return Fail(run.error());
  return {};
}

Result<> LoadDatas(std::istream& in, const Options& opts) {
  // The stream is read before the load mutex is taken, so a slow sender does not hold up other
  // loads.
  auto bytes = detail::ReadAll(in, opts.limits.max_package);
  if (!bytes) return Fail(bytes.error());
  return LoadDatas(std::string_view(*bytes), opts);
}

}  // namespace corvane::deploy
