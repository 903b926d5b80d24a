// The disk level of the history spool: segment files, their checks at start, the size limit, and
// the record codec.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/fuzz.h"
#include "support/temp_dir.h"
#include "tsdb/segments.h"

namespace corvane::tsdb {
namespace {

using Store = std::unique_ptr<SegmentStore>;

// The defaults of 1 GiB in all and 1 MiB per segment are far above what these tests write, so a
// test that wants rotation or dropping passes its own. A failed open is recorded and gives null.
Store OpenAt(const std::filesystem::path& dir, uint64_t limit = uint64_t{1} << 30, uint64_t segment = 1 << 20) {
  auto s = SegmentStore::Open(dir, SegmentStore::Options{limit, segment});
  EXPECT_TRUE(s) << (s ? "" : s.error().What());
  return s ? std::move(*s) : nullptr;
}

// Every record left, oldest first, popping them all.
std::vector<std::string> DrainAll(SegmentStore& s) {
  std::vector<std::string> out;
  for (;;) {
    auto recs = s.Peek(64);
    EXPECT_TRUE(recs) << (recs ? "" : recs.error().What());
    // An error ends the loop as well as an empty store, so a Peek that keeps failing cannot make
    // it run for ever.
    if (!recs || recs->empty()) return out;
    out.insert(out.end(), recs->begin(), recs->end());
    // Peek leaves the records in place, so exactly as many as were read must be popped or the next
    // round would return them again.
    EXPECT_TRUE(s.Pop(recs->size()));
  }
}

// directory_iterator gives no fixed order. The tests take the first name after sorting as the
// oldest segment.
std::vector<std::filesystem::path> Segments(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The length changes with i, by 0 to 60 extra bytes, so records do not end at regular places in
// the segments.
std::string Rec(int i) { return "record-" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 10, 'x'); }

TEST(Segments, OrderSurvivesReopenAndDeliveredFilesGo) {
  corvane::testing::TempDir tmp;
  const auto dir = tmp.path() / "spool";
  std::vector<std::string> want;
  {
    auto s = OpenAt(dir, uint64_t{1} << 30, 256);  // small segments: the records span several files
    for (int i = 0; i < 40; ++i) {
      want.push_back(Rec(i));
      // Append returns how many old records it dropped to make room. The 99 turns an error into a
      // failed comparison too.
      ASSERT_EQ(s->Append(want.back()).value_or(99), 0u);
    }
    // The first segment is delivered before the "restart": its file goes. Records of a segment
    // only partly delivered come again after a restart (the stores keep one value per time).
    auto first = s->Peek(1 << 20);
    // Although over a million records are asked for, Peek stops at the end of the segment it reads
    // from.
    ASSERT_TRUE(first && !first->empty() && first->size() < want.size());
    EXPECT_EQ(*first, std::vector<std::string>(want.begin(), want.begin() + first->size()));
    const auto files_before = Segments(dir).size();
    ASSERT_TRUE(s->Pop(first->size()));
    // The file is removed by the Pop that takes its last record, not at the next start.
    EXPECT_EQ(Segments(dir).size(), files_before - 1);
    want.erase(want.begin(), want.begin() + first->size());
  }
  EXPECT_GT(Segments(dir).size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Directory and files are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& f : Segments(dir)) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto s = OpenAt(dir, uint64_t{1} << 30, 256);
  // A store that was closed normally has no damaged tail, so opening it must not shorten any file.
  EXPECT_EQ(s->Found().cut_files, 0u);
  // New records go behind the old ones, in a file of their own.
  ASSERT_TRUE(s->Append("after restart"));
  want.push_back("after restart");
  EXPECT_EQ(s->Records(), want.size());
  EXPECT_EQ(DrainAll(*s), want);
  EXPECT_EQ(s->Records(), 0u);
  EXPECT_TRUE(Segments(dir).empty());
  // Pop only confirms what a Peek has handed out, so without one it is refused.
  EXPECT_FALSE(s->Pop(1));  // nothing read
}

TEST(Segments, DamageFoundAtStartEndsTheReplayOfItsSegmentThere) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, uint64_t size)> damage;
    size_t kept;  // of the five records
  };
  // The file holds 5 * 16 = 80 bytes. Cutting 3 leaves the last record with part of its payload;
  // cutting 11 leaves 5 bytes of its 8-byte header.
  auto cut = [](uint64_t by) {
    return [by](const std::filesystem::path& f, uint64_t size) { std::filesystem::resize_file(f, size - by); };
  };
  // Record i takes 8 + 8 bytes ("payload" + digit); record 2 starts at 32.
  auto flip = [](uint64_t at) {
    return [at](const std::filesystem::path& f, uint64_t) {
      std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
      io.seekg(static_cast<std::streamoff>(at));
      char c = 0;
      io.get(c);
      // The read moved the position on by one, and a file stream needs a seek between reading and
      // writing anyway.
      io.seekp(static_cast<std::streamoff>(at));
      // The XOR inverts one bit, so the byte is sure to differ from what it was.
      io.put(static_cast<char>(c ^ 0x20));
    };
  };
  // Damage in record 2 keeps only records 0 and 1, though 3 and 4 are intact, because reading
  // stops at the first bad record. The zeros must not be taken for records of length zero, so all
  // five real ones stay and nothing is added.
  const std::vector<Case> cases = {
      {"torn payload", cut(3), 4},
      {"torn header", cut(8 + 8 - 5), 4},
      {"crc mismatch in the payload", flip(32 + 8 + 2), 2},
      {"crc field changed", flip(32 + 5), 2},
      {"length beyond the file", flip(32 + 3), 2},
      {"a tail of zeros", [](const std::filesystem::path& f, uint64_t size) { std::filesystem::resize_file(f, size + 100); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::TempDir tmp;
    const auto dir = tmp.path() / "spool";
    {
      auto s = OpenAt(dir);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Append("payload" + std::to_string(i)));
    }
    auto files = Segments(dir);
    ASSERT_EQ(files.size(), 1u);
    c.damage(files[0], std::filesystem::file_size(files[0]));
    auto s = OpenAt(dir);
    EXPECT_EQ(s->Found().records, c.kept);
    EXPECT_EQ(s->Found().cut_files, 1u);
    // The file is shortened to its good records: 4 kept leave 64 bytes, and the file grown to 180
    // goes back to 80.
    EXPECT_EQ(std::filesystem::file_size(files[0]), c.kept * 16);  // the tail is gone from the file too
    ASSERT_TRUE(s->Append("next"));
    std::vector<std::string> want;
    for (size_t i = 0; i < c.kept; ++i) want.push_back("payload" + std::to_string(i));
    want.push_back("next");
    EXPECT_EQ(DrainAll(*s), want);
  }
}

TEST(Segments, PastTheLimitTheOldestSegmentsGoAndAreCounted) {
  corvane::testing::TempDir tmp;
  const auto dir = tmp.path() / "spool";
  // 100-byte records (8 + 92), three to a 300-byte segment, at most 1200 bytes in all.
  auto s = OpenAt(dir, 1200, 300);
  size_t dropped = 0;
  for (int i = 0; i < 30; ++i) {
    // Four digits and 88 dots make the 92 bytes of payload; the digits show later which records
    // are left.
    std::string p = fmt::format("{:04}", i) + std::string(88, '.');
    auto a = s->Append(p);
    ASSERT_TRUE(a);
    dropped += *a;
    // The limit holds after each single Append, so room is made as part of the call.
    EXPECT_LE(s->Bytes(), 1200u);
  }
  EXPECT_EQ(dropped + s->Records(), 30u);
  // Space is freed by deleting full segments, so records go in threes. At most 12 fit into 1200
  // bytes, which means that at least 18 of the 30 must go.
  EXPECT_EQ(dropped % 3, 0u);
  EXPECT_GT(dropped, 0u);  // whole segments
  auto left = DrainAll(*s);
  ASSERT_EQ(left.size(), 30u - dropped);
  // What is left is an unbroken run up to the newest: its first number equals the count of dropped
  // records.
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].substr(0, 4), fmt::format("{:04}", dropped + i));
}

TEST(Segments, ARecordDamagedAfterStartLosesOnlyItsSegment) {
  corvane::testing::TempDir tmp;
  const auto dir = tmp.path() / "spool";
  auto s = OpenAt(dir, uint64_t{1} << 30, 48);  // three 16-byte records per segment
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->Append("payload" + std::to_string(i)));
  auto files = Segments(dir);
  ASSERT_EQ(files.size(), 2u);
  {
    std::fstream io(files[0], std::ios::in | std::ios::out | std::ios::binary);
    // Byte 24 is the first payload byte of record 1, behind one whole record and a header. The
    // store is already open, so only a check while reading can find the change.
    io.seekp(16 + 8);
    io.put('P');
  }
  auto recs = s->Peek(1 << 20);
  ASSERT_TRUE(recs);
  EXPECT_EQ(*recs, std::vector<std::string>{"payload0"});  // the good one before the damage first
  ASSERT_TRUE(s->Pop(1));
  auto bad = s->Peek(1 << 20);
  ASSERT_FALSE(bad);
  // The two are payload1, which is damaged, and payload2, which is intact but lies behind it in
  // the same segment.
  EXPECT_NE(bad.error().What().find("2 records lost"), std::string::npos) << bad.error().What();
  // The failed Peek has already given up the bad segment, so the next one goes on with the
  // following file; DrainAll would otherwise meet the error again.
  EXPECT_EQ(DrainAll(*s), (std::vector<std::string>{"payload3", "payload4", "payload5"}));
}

TEST(SpoolRecords, EveryKindComesBackAsItWent) {
  // One point for each kind, with values that a narrower or signed type could not hold, such as
  // 18000000000000000000. Also covered are nanoseconds, a zero time, a set NotSave, bytes that are
  // not text, and a map inside a list.
  std::vector<iot::PointData> in = {
      {"dev", "i8", Value(int8_t{-8}), 0, Time::FromUnixMilli(1700000000001), false},
      {"dev", "i16", Value(int16_t{-1600}), 1, Time::FromUnixMilli(1700000000002), false},
      {"dev", "i32", Value(int32_t{-320000}), 2, Time::FromUnixMilli(1700000000003), false},
      {"dev", "i64", Value(int64_t{-6400000000000}), 0x8031, Time::FromUnix(1700000000, 123456789), false},
      {"dev", "u8", Value(uint8_t{200}), 0, Time::FromUnixMilli(5), true},
      {"dev", "u16", Value(uint16_t{60000}), 0, Time::FromUnixMilli(6), false},
      {"dev", "u32", Value(uint32_t{4000000000u}), 0, Time::FromUnixMilli(7), false},
      {"dev", "u64", Value(uint64_t{18000000000000000000ull}), 0, Time::FromUnixMilli(8), false},
      {"dev", "f32", Value(1.5f), 0, Time::FromUnixMilli(9), false},
      {"dev", "f64", Value(1.0), 0, Time::FromUnixMilli(10), false},  // stays a float: no field-type change
      {"dev", "s", Value(std::string("温度 \"x\"\n")), 0, Time::FromUnixMilli(11), false},
      {"dev", "n", Value::NumberText("12.50"), 0, Time::FromUnixMilli(12), false},
      {"dev", "b", Value::Bytes(std::string("\0\xff", 2)), 0, Time::FromUnixMilli(13), false},
      {"dev", "null", Value(), 0, Time(), false},
      {"dev", "t", Value(Time::FromUnixMilli(42)), 0, Time::FromUnixMilli(14), false},
      {"dev", "list", Value(ValueList{Value(true), Value(ValueMap{{"k", Value(int64_t{1})}})}), 0,
       Time::FromUnixMilli(15), false},
  };
  auto out = DecodeSpoolRecord(EncodeSpoolRecord(in));
  ASSERT_TRUE(out) << out.error().What();
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(in[i].PointID);
    const auto& a = in[i];
    const auto& b = (*out)[i];
    EXPECT_EQ(b.DeviceID, a.DeviceID);
    EXPECT_EQ(b.PointID, a.PointID);
    // The text alone would not show a changed type, for instance an int8 that comes back as an
    // int64 with the same digits.
    EXPECT_EQ(b.Value.kind(), a.Value.kind());
    EXPECT_EQ(b.Value.ToText(), a.Value.ToText());
    EXPECT_EQ(b.Quality, a.Quality);
    EXPECT_EQ(b.Timestamp.Unix(), a.Timestamp.Unix());
    // Seconds and nanoseconds are compared apart, so a codec that kept only milliseconds would
    // fail on 123456789.
    EXPECT_EQ(b.Timestamp.Nanosecond(), a.Timestamp.Nanosecond());
    EXPECT_EQ(b.Timestamp.IsZero(), a.Timestamp.IsZero());
    EXPECT_EQ(b.NotSave, a.NotSave);
  }
  EXPECT_TRUE(DecodeSpoolRecord(EncodeSpoolRecord({}))->empty());
  // Mangled records are refused or decoded, never read past their end.
  corvane::testing::FuzzSeeds({EncodeSpoolRecord(in), EncodeSpoolRecord({in[3], in[15]})}, 3000, 7,
                              [](const std::string& bytes) { (void)DecodeSpoolRecord(bytes); });
  auto cut = EncodeSpoolRecord(in);
  cut.pop_back();
  EXPECT_FALSE(DecodeSpoolRecord(cut));
  // A record must be used up exactly: one byte too many is refused just like one too few.
  EXPECT_FALSE(DecodeSpoolRecord(EncodeSpoolRecord(in) + "x"));
}

}  // namespace
}  // namespace corvane::tsdb
