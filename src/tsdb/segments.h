// Append-only segment files under one folder: the disk level of the history spool. A record is a
// 4-byte length, the CRC-32 of the payload (both little-endian) and the payload. Files are named
// by a 16-digit sequence number ("0000000000000001.seg"), written 0600, read oldest first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "iot/iot.h"
#include "util/error.h"

namespace corvane::tsdb {

class SegmentStore {
 public:
  struct Options {
    uint64_t limit_bytes = uint64_t{1} << 30;   // all segments together
    uint64_t segment_bytes = uint64_t{8} << 20;  // a segment is closed once it passes this
  };
  // What Open found in the folder.
  struct Recovered {
    size_t records = 0;    // records kept for replay
    uint64_t cut_bytes = 0;  // torn or corrupt tails cut off (a kill or power cut mid-write)
    size_t cut_files = 0;    // segments that had such a tail
  };

  // Creates the folder (0700) when missing, checks every segment and cuts each one at its first
  // short or corrupt record, so a torn tail never reaches the replay.
  static Result<std::unique_ptr<SegmentStore>> Open(std::filesystem::path dir, Options options);
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Appends one record and flushes it to the disk (fdatasync) before returning. When the segments
  // pass the limit, the oldest whole segments are removed: returns how many records were dropped.
  Result<size_t> Append(std::string_view payload);
  // The oldest records not yet popped, in order, from one segment: as many as fit in max_bytes,
  // at least one; none when the store is empty. A record found damaged since it was written ends
  // its segment: the segment is removed and the error says how many records were lost.
  Result<std::vector<std::string>> Peek(size_t max_bytes);
  // Forgets the first `count` records Peek returned; a segment whose records are all delivered is
  // removed.
  Result<> Pop(size_t count);

  size_t Records() const { return records_; }
  uint64_t Bytes() const { return bytes_; }
  const Recovered& Found() const { return found_; }

 private:
  struct Segment {
    uint64_t seq = 0;
    uint64_t size = 0;
    uint64_t read_off = 0;
    size_t records = 0;  // not yet popped
  };
  SegmentStore(std::filesystem::path dir, Options options) : dir_(std::move(dir)), opts_(options) {}
  std::filesystem::path PathOf(uint64_t seq) const;
  Result<> Scan();
  void CloseWriter();
  void CloseReader();
  void Remove(const Segment& s);

  const std::filesystem::path dir_;
  const Options opts_;
  std::deque<Segment> segs_;
  int write_fd_ = -1;  // the last segment, while it takes appends
  int read_fd_ = -1;   // the first segment
  uint64_t read_seq_ = 0;
  std::vector<uint64_t> peeked_;  // payload lengths of the records Peek returned
  size_t records_ = 0;
  uint64_t bytes_ = 0;
  Recovered found_;
};

// The spool's record: a list of values in a compact binary form that keeps every value's kind
// (an int64 stays an int64, a float32 a float32), so a replayed value is stored as it came.
std::string EncodeSpoolRecord(const std::vector<iot::PointData>& values);
Result<std::vector<iot::PointData>> DecodeSpoolRecord(std::string_view bytes);

}  // namespace corvane::tsdb
