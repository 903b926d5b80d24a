// The deploy package loader: applies a package (a ZIP archive of the JSON-lines entries
// "data_channel_groups.json", "data_channels.json", "device_points.json") to the configuration
// database and restarts collection on it.
//
// A load reads and decodes the whole package first; a package that cannot be read or decoded
// changes nothing and leaves the channels running. Then every channel is stopped, groups,
// channels and points are replaced in one transaction, the channels are started again and
// "iot.edge.deploy" is published. When the transaction fails the old configuration stays and is
// started again, and the error is returned. Loads of the whole process are serialised.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "eventbus/bus.h"
#include "models/data_channel.h"
#include "models/device_point.h"
#include "util/error.h"

namespace corvane::deploy {

inline constexpr size_t kMaxPackageBytes = size_t{50} << 20;    // a package as received
inline constexpr size_t kMaxInflatedBytes = size_t{200} << 20;  // its three entries inflated
inline constexpr size_t kInsertBatchRows = 21;                  // rows per insert statement
inline constexpr std::chrono::seconds kDownloadTimeout{180};

struct Limits {
  size_t max_package = kMaxPackageBytes;
  size_t max_inflated = kMaxInflatedBytes;
};

// The decoded rows of a package, in package order.
struct Package {
  std::vector<models::DataChannelGroup> Groups;
  std::vector<models::DataChannel> Channels;
  std::vector<models::DevicePoint> Points;
};

// Opens the bytes as a ZIP archive ("create zip reader error: <cause>" when they are none) and
// decodes the three entries by exact name (a missing entry has no rows, the last of equal names
// wins, directories and other entries are ignored). Each entry is a sequence of JSON objects
// separated by any white space; a decode error is returned as the decoder gives it. Inflating
// more than max_inflated bytes is refused.
Result<Package> ReadPackage(std::string_view bytes, const Limits& limits = {});

// Deletes every point, channel and group and inserts those of the package (groups, channels,
// points), kInsertBatchRows rows per statement. Run it inside a transaction. Channel times left
// zero in the package become the current time.
Result<> ReplaceConfiguration(db::Executor& ex, const Package& p);

// Stopping and starting all channels (the channel supervisor's Stop and Run).
struct Channels {
  std::function<void()> Stop;
  std::function<Result<>()> Run;
};

struct Options {
  // Empty members: the process-wide ones (SetChannels).
  Channels channels;
  // The configuration database; empty: the configuration database handle.
  std::function<Result<std::shared_ptr<db::Database>>()> database;
  // Where the deploy event goes; nullptr: the system bus.
  eventbus::Bus* bus = nullptr;
  Limits limits;
  // Downloads: the time for the whole exchange, and the sizes above.
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
};

// Replaces the process-wide stop and start of all channels, by default Stop and Run of the
// channel supervisor (datachannel::Default()); returns the old pair. When a member is left empty,
// a load that reaches the replace step fails with "deploy: channel control not set" before
// stopping or changing anything.
Channels SetChannels(Channels c);

// Applies the package read from the stream (at most limits.max_package bytes).
Result<> LoadDatas(std::istream& in, const Options& opts = {});
// Applies the package held in memory.
Result<> LoadDatas(std::string_view package, const Options& opts = {});

// Fetches the package with an HTTP GET ("Accept-Encoding: gzip"; http and https only, TLS
// certificates verified, 180 s for the whole exchange) and applies it with LoadDatas. A body is
// gunzipped only when "Content-Encoding" is exactly "gzip". Any status but 200 returns
// "failure to download sofeware file: <status>.\n<body>".
Result<> DownloadDeployFile(std::string_view url, const Options& opts = {});

}  // namespace corvane::deploy
