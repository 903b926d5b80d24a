// The deploy package writer: a ZIP archive of three JSON-lines entries ("data_channel_groups.json",
// "data_channels.json", "device_points.json"), streamed to a byte sink. The loader is in deploy/.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/db.h"
#include "models/data_channel.h"
#include "util/error.h"
#include "util/json.h"

namespace corvane::service {

// Takes the bytes of the archive in order; an error ends the writing.
using ByteSink = std::function<Result<>(std::string_view)>;

inline constexpr std::string_view kGroupsEntry = "data_channel_groups.json";
inline constexpr std::string_view kChannelsEntry = "data_channels.json";
inline constexpr std::string_view kPointsEntry = "device_points.json";

// A ZIP writer that streams: each entry is deflated as it is written and followed by a data
// descriptor with its CRC-32 and sizes, so nothing is ever seeked back; Close writes the central
// directory. Output reaches the sink through a write buffer. Archives and entries beyond the
// 32-bit ZIP limits (4 GiB, 65535 entries) are refused.
class ZipWriter {
 public:
  explicit ZipWriter(ByteSink sink, size_t buffer_size = 4096);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the open entry and starts a deflated one with this name.
  Result<> Create(std::string_view name);
  // Appends to the open entry.
  Result<> Write(std::string_view data);
  // Finishes the open entry, writes the central directory and flushes the buffer. Later calls
  // do nothing; after a failure every call returns that failure.
  Result<> Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How the rows of one entry become JSON: `scan` reads a row record from a database row,
// `convert` (optional) turns it into the output record or leaves the row out (nullopt), `encode`
// gives the output record's JSON object.
template <typename R, typename O = R>
struct EntryModel {
  std::function<Result<R>(const db::Row&)> scan;
  std::function<std::optional<O>(R)> convert;
  std::function<OrderedJson(const O&)> encode;
};

// Writes one entry: each row of the query as one JSON object ("<", ">" and "&" escaped as
// \u003c, \u003e, \u0026) and a line feed. Errors of the sink and of the database are returned
// unchanged; the entry then holds the rows written so far.
template <typename R, typename O>
Result<> ExportDataWithModel2(db::Executor& ex, const db::PagedQuery& query, ZipWriter& zw, std::string_view name,
                              const EntryModel<R, O>& model) {
  if (auto r = zw.Create(name); !r) return r;
  db::PagedCursor cur(ex, query);
  std::string line;
  for (;;) {
    auto row = cur.Next();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    auto rec = model.scan(**row);
    if (!rec) return Fail(rec.error());
    std::optional<O> out;
    if (model.convert) {
      out = model.convert(std::move(*rec));
    } else if constexpr (std::is_convertible_v<R, O>) {
      out = O(std::move(*rec));
    }
    if (!out) continue;
    line = Dump(model.encode(*out), true);
    line += '\n';
    if (auto w = zw.Write(line); !w) return w;
  }
}

// Writes the whole package of the configuration database to the sink: every channel group,
// the channels that are not disabled, and the points of those channels. Points without a
// channel and points of disabled channels stay out, so that every point of a package refers to
// a channel of the same package. The first failing entry ends the writing: the archive is
// closed with the entries so far and that error returned.
Result<> ExportPackage(const ByteSink& sink);
Result<> ExportPackage(std::ostream& out);
// The same on a given database.
Result<> ExportPackage(db::Executor& ex, const ByteSink& sink);

// The JSON objects of the package rows (members in the record's field order, the channel's
// "address" after "stateChangeTime").
OrderedJson PackageChannelJson(const models::DataChannel& c);

}  // namespace corvane::service
