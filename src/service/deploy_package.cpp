/*
 * Builds the deploy package as a ZIP archive that is produced front to back, with no need to
 * return to bytes already sent. ExportPackage runs three paged queries in turn, and their JSON
 * lines pass through deflate and a write buffer to the sink. ZipWriter keeps one z_stream and one
 * current entry; finished entries are remembered because Close repeats their data in the central
 * directory. The first recorded failure is kept and handed back by later calls. Channels must be
 * exported before points, since the point filter uses the channel IDs gathered on the way.
 */
#include "service/deploy_package.h"

#include <zlib.h>

#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "models/device_point.h"
#include "models/models.h"
#include "service/data_channel_groups_store.h"
#include "service/data_channels_store.h"
#include "service/device_points_store.h"

namespace corvane::service {

// ---- ZIP writer ---------------------------------------------------------------------------------

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralSig = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;                 // 2.0: deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;      // Unix, 2.0
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint32_t kExternalAttrs = 0100644u << 16;     // regular file, rw-r--r--
// 64 bits wide like the counters compared with it, so a size past 4294967295 is noticed before the
// cast to a 32-bit field would cut it.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
// ZIP fields are little-endian whatever the host is: 0x04034b50 goes out as the bytes 50 4b 03 04,
// which begin with "PK".
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// MS-DOS time and date of now in the local zone.
std::pair<uint16_t, uint16_t> DosNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The format counts years from 1980, so an earlier clock gets the first date it can express.
  if (tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01
  // Seconds have five bits and are stored halved: 13:45:30 becomes 13 << 11 | 45 << 5 | 15 =
  // 28079.
  uint16_t time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  uint16_t date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

struct ZipWriter::Impl {
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t time = 0, date = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    // Where the entry's local header starts, as the central directory must state it.
    uint64_t offset = 0;
  };

  ByteSink sink;
  size_t buffer_size;
  std::string buf;
  uint64_t offset = 0;  // bytes of the archive so far (buffered included)
  // Set once a sink, deflate or limit error occurs; the archive is then cut at an unknown point,
  // so the public methods refuse to go on.
  std::optional<Error> failed;
  bool closed = false;

  bool open = false;
  // Shared by the entries one after another: initialised by the first Create, reset by the later
  // ones, released by the destructor only if zs_ready.
  z_stream zs{};
  bool zs_ready = false;
  Entry cur;
  std::vector<Entry> entries;

  ~Impl() {
    if (zs_ready) deflateEnd(&zs);
  }

  Result<> Failed(Error e) {
    failed = e;
    return Fail(std::move(e));
  }

  Result<> Flush() {
    if (buf.empty()) return {};
    auto r = sink(buf);
    // Cleared before the result is looked at, so the same bytes are not offered to the sink twice.
    buf.clear();
    if (!r) return Failed(r.error());
    return {};
  }

  Result<> Out(std::string_view data) {
    // Counted on entry, not on arrival at the sink, because header offsets must include what is
    // still buffered.
    offset += data.size();
    // With a 4096-byte buffer holding 4000, a piece of 200 flushes first and is then buffered,
    // while one of 5000 flushes and goes directly to the sink. Flushing first keeps the bytes in
    // order.
    if (buf.size() + data.size() > buffer_size) {
      if (auto r = Flush(); !r) return r;
      if (data.size() >= buffer_size) {
        auto r = sink(data);
        if (!r) return Failed(r.error());
        return {};
      }
    }
    buf.append(data);
    return {};
  }

  // Runs deflate over the input in zs with `flush`, sending what it produces.
  Result<> Deflate(int flush) {
    unsigned char chunk[16384];
    for (;;) {
      zs.next_out = chunk;
      zs.avail_out = sizeof chunk;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Failed(Error("zip: deflate failed"));
      size_t n = sizeof chunk - zs.avail_out;
      cur.csize += n;
      if (cur.csize > kMax32) return Failed(Error("zip: entry too large"));
      if (n > 0) {
        if (auto r = Out(std::string_view(reinterpret_cast<const char*>(chunk), n)); !r) return r;
      }
      // Z_FINISH must be repeated until zlib reports the end of the stream. Otherwise the input is
      // used up when none is left and the chunk was not filled; a full chunk may mean that more
      // output is waiting, so the loop runs again.
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
      } else if (zs.avail_in == 0 && zs.avail_out != 0) {
        return {};
      }
    }
  }

  Result<> Finish() {
    if (!open) return {};
    // Drives out what deflate still holds back; only after this is csize final and fit for the
    // descriptor.
    if (auto r = Deflate(Z_FINISH); !r) return r;
    open = false;
    std::string d;
    Put32(d, kDataDescriptorSig);
    Put32(d, cur.crc);
    Put32(d, static_cast<uint32_t>(cur.csize));
    Put32(d, static_cast<uint32_t>(cur.usize));
    if (auto r = Out(d); !r) return r;
    entries.push_back(std::move(cur));
    cur = Entry{};
    return {};
  }
};

ZipWriter::ZipWriter(ByteSink sink, size_t buffer_size) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->buffer_size = buffer_size == 0 ? 1 : buffer_size;
  impl_->buf.reserve(impl_->buffer_size);
}

ZipWriter::~ZipWriter() = default;

Result<> ZipWriter::Create(std::string_view name) {
  Impl& z = *impl_;
  if (z.failed) return Fail(*z.failed);
  if (z.closed) return Fail("zip: writer closed");
  // Must come before the offset is read, since ending the previous entry still adds compressed
  // bytes and its descriptor.
  if (auto r = z.Finish(); !r) return r;
  if (name.empty() || name.size() > 0xffff) return z.Failed(Error("zip: invalid entry name"));
  // The end record counts entries in 16 bits, so the 65535th is accepted and the next one refused.
  if (z.entries.size() >= 0xffff) return z.Failed(Error("zip: too many entries"));
  if (z.offset > kMax32) return z.Failed(Error("zip: archive too large"));
  if (!z.zs_ready) {
    // Negative window bits give a raw deflate stream without zlib's own header and checksum, as
    // ZIP entries require.
    if (deflateInit2(&z.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return z.Failed(Error("zip: deflate init failed"));
    }
    z.zs_ready = true;
  } else if (deflateReset(&z.zs) != Z_OK) {
    return z.Failed(Error("zip: deflate reset failed"));
  }
  z.cur = Impl::Entry{};
  z.cur.name = std::string(name);
  // The descriptor flag tells readers that the CRC and sizes come after the data; the UTF-8 flag
  // is added just for names with non-ASCII bytes.
  z.cur.flags = kFlagDataDescriptor | (Ascii(name) ? 0 : kFlagUtf8);
  std::tie(z.cur.time, z.cur.date) = DosNow();
  z.cur.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  // Taken before the header is sent, so it points at the header's signature.
  z.cur.offset = z.offset;
  std::string h;
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersionNeeded);
  Put16(h, z.cur.flags);
  Put16(h, kMethodDeflate);
  Put16(h, z.cur.time);
  Put16(h, z.cur.date);
  Put32(h, 0);  // CRC-32 and sizes follow the data
  Put32(h, 0);
  Put32(h, 0);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);
  h.append(name);
  if (auto r = z.Out(h); !r) return r;
  z.open = true;
  return {};
}

Result<> ZipWriter::Write(std::string_view data) {
  Impl& z = *impl_;
  if (z.failed) return Fail(*z.failed);
  if (!z.open) return Fail("zip: no open entry");
  while (!data.empty()) {
    // zlib counts input in a uInt, so large data is fed in steps of at most 1 GiB: 2.5 GiB takes
    // three rounds.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    // The CRC and usize cover the uncompressed bytes; csize is counted separately in Deflate.
    z.cur.crc = static_cast<uint32_t>(crc32(z.cur.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    z.cur.usize += n;
    if (z.cur.usize > kMax32) return z.Failed(Error("zip: entry too large"));
    z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.zs.avail_in = static_cast<uInt>(n);
    // Returns success only once the whole step is consumed, which makes dropping n bytes below
    // correct. Compressed output may stay inside zlib until Finish.
    if (auto r = z.Deflate(Z_NO_FLUSH); !r) return r;
    data.remove_prefix(n);
  }
  return {};
}

Result<> ZipWriter::Close() {
  Impl& z = *impl_;
  if (z.failed) return Fail(*z.failed);
  if (z.closed) return {};
  if (auto r = z.Finish(); !r) return r;
  // Read after Finish, so the directory starts right behind the last descriptor.
  const uint64_t cd_offset = z.offset;
  if (cd_offset > kMax32) return z.Failed(Error("zip: archive too large"));
  for (const auto& e : z.entries) {
    std::string c;
    Put32(c, kCentralHeaderSig);
    Put16(c, kVersionMadeBy);
    Put16(c, kVersionNeeded);
    Put16(c, e.flags);
    Put16(c, kMethodDeflate);
    Put16(c, e.time);
    Put16(c, e.date);
    // The same values as in the descriptor, now final; here they stand in the header itself.
    Put32(c, e.crc);
    Put32(c, static_cast<uint32_t>(e.csize));
    Put32(c, static_cast<uint32_t>(e.usize));
    Put16(c, static_cast<uint16_t>(e.name.size()));
    Put16(c, 0);  // extra
    Put16(c, 0);  // comment
    Put16(c, 0);  // disk
    Put16(c, 0);  // internal attributes
    Put32(c, kExternalAttrs);
    Put32(c, static_cast<uint32_t>(e.offset));
    c.append(e.name);
    if (auto r = z.Out(c); !r) return r;
  }
  const uint64_t cd_size = z.offset - cd_offset;
  if (cd_size > kMax32) return z.Failed(Error("zip: archive too large"));
  std::string end;
  Put32(end, kEndOfCentralSig);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<uint16_t>(z.entries.size()));
  Put16(end, static_cast<uint16_t>(z.entries.size()));
  Put32(end, static_cast<uint32_t>(cd_size));
  Put32(end, static_cast<uint32_t>(cd_offset));
  Put16(end, 0);
  if (auto r = z.Out(end); !r) return r;
  // The end record is usually still in the buffer; closed is set only when the sink has taken it.
  if (auto r = z.Flush(); !r) return r;
  z.closed = true;
  return {};
}

// ---- the package ----------------------------------------------------------------------------------

OrderedJson PackageChannelJson(const models::DataChannel& c) {
  OrderedJson out = OrderedJson::object();
  const OrderedJson in = models::ToJson(c);
  // Members keep the order of insertion, so moving "address" means rebuilding the object: it is
  // skipped at its old place and added behind "stateChangeTime". Its presence therefore depends on
  // ToJson giving that member.
  for (const auto& [k, v] : in.items()) {
    if (k == "address") continue;
    out[k] = v;
    if (k == "stateChangeTime") out["address"] = c.Address;
  }
  return out;
}

Result<> ExportPackage(db::Executor& ex, const ByteSink& sink) {
  ZipWriter zw(sink);
  // After a database or row error, Close still completes the archive with the rows written so far.
  // After a writer error it just returns that failure. Either way the caller gets the first error.
  auto stop = [&](const Error& e) -> Result<> {
    (void)zw.Close();
    return Fail(e);
  };

  EntryModel<models::DataChannelGroup> group_model{
      [](const db::Row& r) -> Result<models::DataChannelGroup> { return models::DataChannelGroupFromRow(r); },
      {},
      [](const models::DataChannelGroup& g) { return models::ToJson(g); }};
  if (auto r = ExportDataWithModel2(ex, DataChannelGroupStore{}.AllInPages(), zw, kGroupsEntry, group_model); !r) {
    return stop(r.error());
  }

  std::set<std::string, std::less<>> channel_ids;
  EntryModel<models::DataChannel> channel_model{
      [](const db::Row& r) { return models::DataChannelFromRow(r); },
      [&](models::DataChannel c) -> std::optional<models::DataChannel> {
        // Collects the IDs while the channels stream by, so the points need no second query on
        // channels.
        channel_ids.insert(c.ID);
        return c;
      },
      [](const models::DataChannel& c) { return PackageChannelJson(c); }};
  if (auto r = ExportDataWithModel2(ex, DatachannelService{}.EnabledInPages(), zw, kChannelsEntry, channel_model); !r) {
    return stop(r.error());
  }

  EntryModel<models::DevicePoint> point_model{
      [](const db::Row& r) { return models::DevicePointFromColumns([&r](std::string_view c) { return r.Find(c); }); },
      [&](models::DevicePoint p) -> std::optional<models::DevicePoint> {
        // With channel A enabled and B disabled, points of A pass and points of B are dropped. The
        // null test comes first because the ID is dereferenced.
        if (!p.DataChannelID || !channel_ids.contains(*p.DataChannelID)) return std::nullopt;
        return p;
      },
      [](const models::DevicePoint& p) { return models::ToJson(p); }};
  const db::PagedQuery point_rows = DevicePointsService{}.WithChannelInPages();
  if (auto r = ExportDataWithModel2(ex, point_rows, zw, kPointsEntry, point_model); !r) {
    return stop(r.error());
  }

  return zw.Close();
}

Result<> ExportPackage(const ByteSink& sink) {
  auto h = models::Handle();
  if (!h) return Fail(h.error());
  return ExportPackage(**h, sink);
}

Result<> ExportPackage(std::ostream& out) {
  return ExportPackage([&out](std::string_view b) -> Result<> {
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    // Stream errors show only in the stream's state, so it is tested after each write and turned
    // into an error that stops the export.
    if (!out) return Fail("write package: output stream failed");
    return {};
  });
}

}  // namespace corvane::service
