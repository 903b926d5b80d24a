/*
 * Keeps a first-in, first-out queue of byte records on the disk and converts lists of point values
 * to such records and back. Open runs Scan to rebuild the segment list from the folder; after that
 * Append writes at the newest segment, Peek reads from the oldest, and Pop moves past what Peek
 * returned and deletes a file once it is used up. These methods share the segment list, its totals
 * and one descriptor for each end without a lock, so calls must not overlap. The encoder and
 * decoder know nothing of the store, but must mirror each other field by field.
 */
#include "tsdb/segments.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

namespace corvane::tsdb {

namespace {

// The length sits at offset 0 and the CRC at offset 4, so a 100-byte payload takes 108 bytes in
// the file.
constexpr size_t kHeader = 8;
// A length beyond this is a corrupt header, not a record (the spool writes far smaller ones).
constexpr uint32_t kMaxRecord = uint32_t{256} << 20;

// Covers the payload only; a wrong length is caught by the range checks of the readers or by the
// mismatch it causes here.
uint32_t Crc(std::string_view p) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size())));
}

// Lowest byte first whatever the host order: 300 (0x12c) becomes 2c 01 00 00.
void Put32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t Get32(const char* in) {
  uint32_t v = 0;
  // The step through unsigned char keeps a byte such as 0x80 from being sign-extended over the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

Error Sys(std::string_view what, const std::filesystem::path& p) {
  return Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)));
}

// Reads exactly n bytes or fails: short reads are continued, and the end of the file before n
// bytes counts as a failure. pread leaves the descriptor's own position alone, so each caller
// passes its offset.
bool ReadAll(int fd, char* buf, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Makes the name of a new file durable, which fdatasync on the file itself does not promise. Best
// effort: a failure here does not fail the append.
void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::optional<uint64_t> SeqOf(const std::string& name) {
  // 16 digits and ".seg" make 20 characters. The largest 16-digit number is far below the uint64_t
  // limit, so the sum below cannot overflow.
  if (name.size() != 20 || !name.ends_with(".seg")) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<SegmentStore>> SegmentStore::Open(std::filesystem::path dir, Options options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // The limit is enforced by removing whole segments, so a segment is held to a quarter of it:
  // with a 16 MiB limit, 8 MiB becomes 4 MiB. The lower bound of 1 keeps the size above zero for a
  // tiny limit.
  options.segment_bytes = std::max<uint64_t>(1, std::min(options.segment_bytes, options.limit_bytes / 4));
  std::unique_ptr<SegmentStore> s(new SegmentStore(std::move(dir), options));
  if (auto r = s->Scan(); !r) return Fail(r.error());
  return s;
}

SegmentStore::~SegmentStore() {
  CloseWriter();
  CloseReader();
}

std::filesystem::path SegmentStore::PathOf(uint64_t seq) const { return dir_ / fmt::format("{:016}.seg", seq); }

// Rebuilds the segments and totals from the files alone. Reading starts at offset 0 in each,
// because the position Pop reaches is held only in memory: a partly delivered segment is replayed
// in full after a reopen.
Result<> SegmentStore::Scan() {
  std::vector<uint64_t> seqs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    if (auto q = SeqOf(e.path().filename().string()); q && e.is_regular_file()) seqs.push_back(*q);
  }
  if (ec) return Fail(fmt::format("read {}: {}", dir_.string(), ec.message()));
  // Directory order is unspecified, while the front of segs_ must be the oldest segment and the
  // back the newest.
  std::sort(seqs.begin(), seqs.end());
  std::string buf;
  for (uint64_t seq : seqs) {
    const auto path = PathOf(seq);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(Sys("open", path));
    struct stat st{};
    ::fstat(fd, &st);
    const auto size = static_cast<uint64_t>(st.st_size);
    Segment seg{seq, 0, 0, 0};
    char head[kHeader];
    // seg.size is the length of the verified prefix. It moves only after a whole record passes its
    // CRC, so on leaving the loop it is the exact place to cut.
    while (seg.size + kHeader <= size && ReadAll(fd, head, kHeader, seg.size)) {
      const uint32_t len = Get32(head);
      // A zero length is a zero-filled tail (a file grown before its data reached the disk).
      if (len == 0 || len > kMaxRecord || seg.size + kHeader + len > size) break;
      buf.resize(len);
      if (!ReadAll(fd, buf.data(), len, seg.size + kHeader) || Crc(buf) != Get32(head + 4)) break;
      seg.size += kHeader + len;
      ++seg.records;
    }
    if (seg.size < size) {
      // A torn or corrupt record: it and whatever follows in this segment are not replayed.
      found_.cut_bytes += size - seg.size;
      ++found_.cut_files;
      if (::ftruncate(fd, static_cast<off_t>(seg.size)) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        return Fail(Sys("truncate", path));
      }
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    if (seg.records == 0) {
      std::filesystem::remove(path, ec);
      continue;
    }
    records_ += seg.records;
    bytes_ += seg.size;
    segs_.push_back(seg);
  }
  found_.records = records_;
  return {};
}

void SegmentStore::CloseWriter() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

void SegmentStore::CloseReader() {
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
  peeked_.clear();
}

// Drops the file and its share of the totals; the caller takes the entry off segs_ afterwards.
// Closing the reader also clears peeked_, so when Append removes a segment between Peek and Pop,
// popping its records is refused instead of hitting the next segment.
void SegmentStore::Remove(const Segment& s) {
  if (!segs_.empty() && segs_.back().seq == s.seq) CloseWriter();
  if (read_seq_ == s.seq) CloseReader();
  records_ -= s.records;
  bytes_ -= s.size;
  std::error_code ec;
  std::filesystem::remove(PathOf(s.seq), ec);
}

Result<size_t> SegmentStore::Append(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxRecord) return Fail("spool record empty or too large");
  const uint64_t rec = kHeader + payload.size();
  // Appends go to the last segment only while this store opened it: a segment found at start is
  // closed, so a cut tail is never followed by new records in the same file.
  if (write_fd_ < 0 || segs_.back().size + rec > opts_.segment_bytes) {
    CloseWriter();
    const uint64_t seq = segs_.empty() ? 1 : segs_.back().seq + 1;
    const auto path = PathOf(seq);
    // O_EXCL makes the call fail on an existing file, so a reused number can never append to old
    // data.
    write_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (write_fd_ < 0) return Fail(Sys("create", path));
    SyncDir(dir_);
    segs_.push_back(Segment{seq, 0, 0, 0});
  }
  std::string out(kHeader, '\0');
  Put32(out.data(), static_cast<uint32_t>(payload.size()));
  Put32(out.data() + 4, Crc(payload));
  out.append(payload);
  Segment& last = segs_.back();
  if (!WriteAll(write_fd_, out.data(), out.size()) || ::fdatasync(write_fd_) != 0) {
    // The message is built first, since closing and truncating may change errno.
    auto err = Sys("write", PathOf(last.seq));
    // Whatever part reached the file is cut at the next start; no more appends go to it.
    CloseWriter();
    (void)::truncate(PathOf(last.seq).c_str(), static_cast<off_t>(last.size));
    return Fail(err);
  }
  // Totals move only after the flush succeeded, so a failed append leaves them as they were.
  last.size += rec;
  ++last.records;
  ++records_;
  bytes_ += rec;
  size_t dropped = 0;
  // The newest segment stays even when it alone exceeds the limit, so the record just written is
  // never dropped. bytes_ counts whole files, including records already popped from the front one.
  while (bytes_ > opts_.limit_bytes && segs_.size() > 1) {
    dropped += segs_.front().records;
    Remove(segs_.front());
    segs_.pop_front();
  }
  return dropped;
}

Result<std::vector<std::string>> SegmentStore::Peek(size_t max_bytes) {
  peeked_.clear();
  std::vector<std::string> out;
  // A segment can be empty here when its first append failed after the file was created.
  while (!segs_.empty() && segs_.front().records == 0) {
    Remove(segs_.front());
    segs_.pop_front();
  }
  if (segs_.empty()) return out;
  Segment& s = segs_.front();
  if (read_fd_ < 0 || read_seq_ != s.seq) {
    CloseReader();
    read_fd_ = ::open(PathOf(s.seq).c_str(), O_RDONLY | O_CLOEXEC);
    if (read_fd_ < 0) return Fail(Sys("open", PathOf(s.seq)));
    read_seq_ = s.seq;
  }
  uint64_t off = s.read_off;
  size_t taken = 0;
  // s.records counts what is left from read_off on, so it bounds the loop without reaching the end
  // of the file.
  while (out.size() < s.records) {
    char head[kHeader];
    std::string payload;
    bool ok = ReadAll(read_fd_, head, kHeader, off);
    const uint32_t len = ok ? Get32(head) : 0;
    ok = ok && len > 0 && len <= kMaxRecord && off + kHeader + len <= s.size;
    // Only payload bytes count, and the first record is exempt: with max_bytes 100 and payloads of
    // 60 and 50, the first is returned and 110 stops the second.
    if (ok && !out.empty() && taken + len > max_bytes) break;
    if (ok) {
      payload.resize(len);
      ok = ReadAll(read_fd_, payload.data(), len, off + kHeader) && Crc(payload) == Get32(head + 4);
    }
    if (!ok) {
      if (!out.empty()) break;  // deliver the good ones first; the next Peek reports the damage
      // Changed on the disk since it was written: the rest of this segment cannot be trusted.
      const size_t lost = s.records;
      // Path and count are taken before pop_front, which destroys the entry s refers to.
      const auto path = PathOf(s.seq);
      Remove(s);
      segs_.pop_front();
      return Fail(fmt::format("spool segment {} damaged, {} records lost", path.string(), lost));
    }
    off += kHeader + len;
    taken += len;
    peeked_.push_back(len);
    out.push_back(std::move(payload));
  }
  return out;
}

// Needs a Peek before each call, as the lengths are cleared at the end. After a Peek of payloads
// 10 and 20, Pop(1) moves read_off by 18 and the next Peek returns the 20-byte one again.
Result<> SegmentStore::Pop(size_t count) {
  if (count > peeked_.size() || segs_.empty()) return Fail("spool: popping records not read");
  Segment& s = segs_.front();
  for (size_t i = 0; i < count; ++i) s.read_off += kHeader + peeked_[i];
  peeked_.clear();
  s.records -= count;
  records_ -= count;
  if (s.records == 0) {
    Remove(s);
    segs_.pop_front();
  }
  return {};
}

namespace {

// Little-endian fixed-width fields; text as a 4-byte length and its bytes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Text(std::string_view t) {
    char b[4];
    Put32(b, static_cast<uint32_t>(t.size()));
    out_.append(b, 4);
    out_.append(t);
  }
  void Time(const corvane::Time& t) {
    U64(static_cast<uint64_t>(t.Unix()));
    U64(static_cast<uint64_t>(static_cast<uint32_t>(t.Nanosecond())));
  }
  void Val(const Value& v) {
    // The numeric value of Kind goes to the disk, so renumbering the enum would change the meaning
    // of stored records.
    U8(static_cast<uint8_t>(v.kind()));
    switch (v.kind()) {
      case Kind::Null: break;
      case Kind::Bool: U8(v.AsBool() ? 1 : 0); break;
      // Signed values are widened to 64 bits with their sign; Reader narrows them back by the kind
      // byte.
      case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64:
        U64(static_cast<uint64_t>(v.AsInt()));
        break;
      case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: U64(v.AsUint()); break;
      // A float32 is widened to double without loss, so both kinds share one 8-byte form.
      case Kind::Float32: case Kind::Float64: {
        double d = v.AsDouble();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        U64(bits);
        break;
      }
      case Kind::String: case Kind::Number: case Kind::Bytes: Text(v.AsString()); break;
      case Kind::Time: Time(v.AsTime()); break;
      case Kind::List:
        U64(v.AsList().size());
        for (const auto& e : v.AsList()) Val(e);
        break;
      case Kind::Map:
        U64(v.AsMap().size());
        for (const auto& [k, e] : v.AsMap()) {
          Text(k);
          Val(e);
        }
        break;
    }
  }

 private:
  std::string& out_;
};

// Reads what Writer produced. The first failure sticks: later reads give zero or empty values and
// do not advance, so callers may read several fields and check ok() once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string Text() {
    if (!Need(4)) return {};
    const uint32_t n = Get32(in_.data() + pos_);
    pos_ += 4;
    if (!Need(n)) return {};
    std::string t(in_.substr(pos_, n));
    pos_ += n;
    return t;
  }
  corvane::Time Time() {
    const auto sec = static_cast<int64_t>(U64());
    const auto nsec = static_cast<int64_t>(U64());
    if (nsec < 0 || nsec >= 1000000000) ok_ = false;
    return ok_ ? corvane::Time::FromUnix(sec, static_cast<int32_t>(nsec)) : corvane::Time();
  }
  Value Val(int depth = 0) {
    // Bounds the recursion, so corrupt nesting cannot exhaust the stack.
    if (depth > 32) ok_ = false;
    if (!ok_) return {};
    const auto k = static_cast<Kind>(U8());
    switch (k) {
      case Kind::Null: return {};
      case Kind::Bool: return Value(U8() != 0);
      case Kind::Int8: return Value(static_cast<int8_t>(U64()));
      case Kind::Int16: return Value(static_cast<int16_t>(U64()));
      case Kind::Int32: return Value(static_cast<int32_t>(U64()));
      case Kind::Int64: return Value(static_cast<long long>(U64()));
      case Kind::Uint8: return Value(static_cast<uint8_t>(U64()));
      case Kind::Uint16: return Value(static_cast<uint16_t>(U64()));
      case Kind::Uint32: return Value(static_cast<uint32_t>(U64()));
      case Kind::Uint64: return Value(static_cast<unsigned long long>(U64()));
      case Kind::Float32: case Kind::Float64: {
        uint64_t bits = U64();
        double d;
        std::memcpy(&d, &bits, 8);
        return k == Kind::Float32 ? Value(static_cast<float>(d)) : Value(d);
      }
      case Kind::String: return Value(Text());
      case Kind::Number: return Value::NumberText(Text());
      case Kind::Bytes: return Value::Bytes(Text());
      case Kind::Time: return Value(Time());
      case Kind::List: {
        const uint64_t n = U64();
        ValueList l;
        // The count comes from the input and is not used to reserve. Every element takes at least
        // its kind byte, so a huge false count ends when the bytes run out.
        for (uint64_t i = 0; i < n && ok_ && Need(1); ++i) l.push_back(Val(depth + 1));
        return Value(std::move(l));
      }
      case Kind::Map: {
        const uint64_t n = U64();
        ValueMap m;
        for (uint64_t i = 0; i < n && ok_ && Need(1); ++i) {
          // Read in its own statement: in an assignment the right side is evaluated first, which
          // would take the value's bytes as the key.
          std::string key = Text();
          m[std::move(key)] = Val(depth + 1);
        }
        return Value(std::move(m));
      }
    }
    // Reached for a kind byte that matches no case.
    ok_ = false;
    return {};
  }

 private:
  bool Need(size_t n) {
    // pos_ advances only after this check, so the subtraction cannot wrap.
    if (!ok_ || in_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Decoding refuses any other number, so a change of the layout needs a new one.
constexpr uint8_t kRecordVersion = 1;

}  // namespace

std::string EncodeSpoolRecord(const std::vector<iot::PointData>& values) {
  std::string out;
  out.reserve(values.size() * 48);
  Writer w(out);
  w.U8(kRecordVersion);
  w.U64(values.size());
  for (const auto& p : values) {
    w.Text(p.DeviceID);
    w.Text(p.PointID);
    w.Val(p.Value);
    w.U8(static_cast<uint8_t>(p.Quality & 0xff));
    w.U8(static_cast<uint8_t>(p.Quality >> 8));
    w.Time(p.Timestamp);
    w.U8(p.NotSave ? 1 : 0);
  }
  return out;
}

Result<std::vector<iot::PointData>> DecodeSpoolRecord(std::string_view bytes) {
  Reader r(bytes);
  if (r.U8() != kRecordVersion) return Fail("spool record: unknown version");
  const uint64_t n = r.U64();
  std::vector<iot::PointData> out;
  // Each value takes at least 27 bytes, so a count beyond that is corrupt and reserves nothing.
  if (!r.ok() || n > bytes.size() / 27) return Fail("spool record: bad count");
  out.reserve(n);
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    iot::PointData p;
    p.DeviceID = r.Text();
    p.PointID = r.Text();
    p.Value = r.Val();
    // The low byte is read separately because the operands of | have no fixed order of evaluation.
    const uint16_t lo = r.U8();
    p.Quality = static_cast<uint16_t>(lo | (uint16_t{r.U8()} << 8));
    p.Timestamp = r.Time();
    p.NotSave = r.U8() != 0;
    out.push_back(std::move(p));
  }
  // Leftover bytes are refused as well as missing ones, and no partial list is returned.
  if (!r.ok() || !r.done()) return Fail("spool record: truncated or corrupt");
  return out;
}

}  // namespace corvane::tsdb
