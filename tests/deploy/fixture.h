// Shared pieces of the deploy package tests: a configuration database of the test's own with
// row helpers, and a ZIP reader over libzip.
#pragma once
#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/engines.h"
#include "db/schema.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "models/models.h"
#include "service/deploy_package.h"
#include "util/time.h"

namespace corvane::deploy_testing {

using corvane::testing::Engine;
using corvane::testing::Scratch;

// A configuration database with the gateway's tables.
class Store {
 public:
  // Only picks the engine. Open must succeed before any other member is used, because db_ is null
  // until then.
  explicit Store(Engine e) : scratch_(e) {}
  // The body runs before the members are destroyed, so the database is closed while scratch_ still
  // exists.
  ~Store() {
    if (db_) db_->Close();
  }

  // False (with a reason) when the engine is not available.
  bool Open(std::string* why) {
    if (!scratch_.Prepare(why)) return false;
    auto opened = scratch_.Open();
    if (!opened) {
      *why = opened.error().What();
      return false;
    }
    // Stored before the tables are created, so the destructor also closes the database when a
    // migration fails.
    db_ = *opened;
    for (const auto& t : models::Tables()) {
      if (auto r = db::Migrate(*db_, t); !r) {
        *why = r.error().What();
        return false;
      }
    }
    return true;
  }

  db::Database& db() { return *db_; }
  // Shares ownership, for code under test that wants a shared_ptr to the same database.
  const std::shared_ptr<db::Database>& handle() const { return db_; }

  Result<> Add(const models::DataChannelGroup& g) {
    return Insert(models::kDataChannelGroupTable, models::kDataChannelGroupColumns,
                  models::DataChannelGroupColumnValues(g));
  }
  // Unlike groups and points, a channel's conversion to column values can fail, and that error is
  // returned before anything is inserted.
  Result<> Add(const models::DataChannel& c) {
    auto v = models::DataChannelColumnValues(c);
    if (!v) return Fail(v.error());
    return Insert(models::kDataChannelTable, models::kDataChannelColumns, *v);
  }
  Result<> Add(const models::DevicePoint& p) {
    return Insert(models::kDevicePointTable, models::kDevicePointColumns, models::DevicePointColumnValues(p));
  }

  // Builds one row per point and passes them all to a single InsertRows call. The values must come
  // in the order of kDevicePointColumns.
  Result<> Add(const std::vector<models::DevicePoint>& ps) {
    db::InsertSpec spec;
    spec.table = std::string(models::kDevicePointTable);
    for (auto c : models::kDevicePointColumns) spec.columns.emplace_back(c);
    std::vector<std::vector<Value>> rows;
    for (const auto& p : ps) rows.push_back(models::DevicePointColumnValues(p));
    auto r = db::InsertRows(*db_, spec, rows);
    if (!r) return Fail(r.error());
    return {};
  }

  // The readers sort by key, so tests may index the result. A failed query is recorded as a test
  // failure and yields an empty list.
  std::vector<models::DataChannelGroup> Groups() {
    std::vector<models::DataChannelGroup> out;
    auto rows = db_->Query("SELECT * FROM `data_channel_groups` ORDER BY `id`");
    EXPECT_TRUE(rows) << rows.error().What();
    // EXPECT does not stop the function, so the result has to be tested again before it is
    // dereferenced.
    if (rows) {
      for (const auto& r : *rows) out.push_back(models::DataChannelGroupFromRow(r));
    }
    return out;
  }
  std::vector<models::DataChannel> Channels() {
    std::vector<models::DataChannel> out;
    auto rows = db_->Query("SELECT * FROM `data_channels` ORDER BY `id`");
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows) {
      for (const auto& r : *rows) {
        auto c = models::DataChannelFromRow(r);
        EXPECT_TRUE(c) << c.error().What();
        // A row that cannot be converted fails the test but is left out, and the remaining rows
        // are still read.
        if (c) out.push_back(std::move(*c));
      }
    }
    return out;
  }
  std::vector<models::DevicePoint> Points() {
    std::vector<models::DevicePoint> out;
    auto rows = db_->Query("SELECT * FROM `device_points` ORDER BY `device_id`, `point_id`");
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows) {
      for (const auto& r : *rows) {
        // The conversion asks for its values by column name, so the column order of SELECT * does
        // not matter.
        auto p = models::DevicePointFromColumns([&r](std::string_view c) { return r.Find(c); });
        EXPECT_TRUE(p) << p.error().What();
        if (p) out.push_back(std::move(*p));
      }
    }
    return out;
  }

 private:
  // N is deduced from the table's column list. Values are matched to columns by position, so both
  // must have the same order and length.
  template <size_t N>
  Result<> Insert(std::string_view table, const std::array<std::string_view, N>& cols, std::vector<Value> values) {
    db::InsertSpec spec;
    spec.table = std::string(table);
    for (auto c : cols) spec.columns.emplace_back(c);
    auto r = db::InsertRows(*db_, spec, {std::move(values)});
    if (!r) return Fail(r.error());
    return {};
  }

  // Declared before db_, so it is destroyed after it and outlasts this object's hold on the
  // database.
  Scratch scratch_;
  std::shared_ptr<db::Database> db_;
};

// Whole milliseconds survive both engines.
inline const Time kCreated = Time::FromUnixMilli(1705334400123);  // 2024-01-16T00:00:00.123+08:00

inline models::DataChannelGroup Group(std::string id, std::string name, std::string description = "") {
  return {std::move(id), std::move(name), std::move(description)};
}

// Both timestamps are the fixed kCreated, which keeps rows comparable between runs. Leaving out
// the group gives a channel without one.
inline models::DataChannel Channel(std::string id, std::string name, std::optional<std::string> group = {}) {
  models::DataChannel c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Protocol = "Modbus TCP";
  c.CreatedAt = kCreated;
  c.UpdatedAt = kCreated;
  c.GroupID = std::move(group);
  return c;
}

inline models::DevicePoint Point(std::string device, std::string point, std::optional<std::string> channel) {
  models::DevicePoint p;
  p.DeviceID = std::move(device);
  p.PointID = std::move(point);
  // The name repeats the point ID, so a test has only the IDs to choose.
  p.Name = p.PointID;
  p.Type = "int";
  p.AccessMode = "RW";
  p.DataChannelID = std::move(channel);
  return p;
}

struct ZipEntry {
  std::string name;
  std::string data;
  // Stays -1 until ReadZip fills in the archive's compression method number, such as 0 for stored
  // or 8 for deflate.
  int method = -1;
};

// The entries of an archive in central-directory order, read with libzip (CRC checked).
inline Result<std::vector<ZipEntry>> ReadZip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which therefore
  // must stay alive until the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return Fail(zip_error_strerror(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    // A successful open takes over the source; after a failed one it is still ours and has to be
    // freed here.
    zip_source_free(src);
    // Copied before zip_error_fini, which may free the text that zip_error_strerror returned.
    std::string e = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(e);
  }
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // st.name points into memory of the archive, so the entry keeps its own copy that outlives
    // zip_discard.
    ZipEntry e{st.name, "", st.comp_method};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      zip_discard(za);
      return Fail("open entry");
    }
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<size_t>(n));
    // The message belongs to the open entry and has to be copied before zip_fclose. A negative
    // count covers damaged data and CRC mismatches; zero is the normal end.
    std::string ferr = n < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    if (n < 0) {
      zip_discard(za);
      return Fail(ferr);
    }
    out.push_back(std::move(e));
  }
  // Nothing was changed, so the archive is dropped without any attempt to write it back.
  zip_discard(za);
  return out;
}

// An archive written by our writer (data descriptors), entries in the given order.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  // The writer hands over its output in pieces, and this sink appends them to out in order.
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    out.append(b);
    return {};
  });
  for (const auto& [name, data] : entries) {
    // EXPECT is used because ASSERT returns without a value and would not compile in a function
    // that returns a string.
    EXPECT_TRUE(zw.Create(name));
    EXPECT_TRUE(zw.Write(data));
  }
  // Must come before out is returned: the central directory stands at the end of a ZIP, and
  // readers find the entries through it.
  EXPECT_TRUE(zw.Close());
  return out;
}

}  // namespace corvane::deploy_testing
