// The IEC 104 collector's pure parts: the point address form, the quality mapping, the receive
// table (which information objects update which points, and how), the value-to-command encoding
// of writes, and the schedule of the periodic requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/measure_point.h"
#include "protocol/iec104/asdu/asdu.h"
#include "util/error.h"
#include "util/value.h"

namespace corvane::driver::iec104 {

namespace asdu = protocol::iec104::asdu;

// The parsed point address "MNEMONIC.IOA.SUBTYPE[.OPTION[.TIMESTAMP]]" (for M_BO bool points
// "M_BO.IOA.SUBTYPE.BIT").
struct PointAddress {
  uint8_t TypeID = 0;
  uint64_t InfoAddr = 0;
  int64_t BitOffset = 0;
  std::string SubType;
  std::string Option;
  bool WriteWithTime = false;
  friend bool operator==(const PointAddress&, const PointAddress&) = default;
};

// Fewer than three parts parse to the zero record without an error.
Result<PointAddress> ParseAddress(std::string_view addr, std::string_view point_type);
// "%d.%d" of type identification and information object address.
std::string PointKey(uint64_t type_id, uint64_t ioa);

inline constexpr uint16_t QualityGood = 0;
inline constexpr uint16_t QualityUncertain = 0x4000;
inline constexpr uint16_t QualityBad = 0x8000;
// 0 is good; IV set (whatever else) or exactly OV is bad; any other flag is uncertain.
uint16_t QualityOf(asdu::QualityDescriptor qds);

// What the receive table needs of a configured point.
struct PointView {
  PointType Type = PointType::Unsupported;
  std::string SubType;
  int64_t BitOffset = 0;
};
using FindPoint = std::function<std::optional<PointView>(const std::string& key)>;

// The effect on one point: a flag through UpdateBoolValue, or a value through UpdateValue, and
// then a quality; any of them may be absent.
struct Update {
  std::string Key;
  std::optional<bool> Bool;
  std::optional<Value> Val;
  std::optional<uint16_t> Quality;
};

struct Received {
  bool Supported = false;        // a type identification of the table (step positions included)
  std::string_view FamilyLine;   // the info line naming the family ("解析单点信息", ...); empty for none
  bool EmptyNormalized = false;  // a normalized-value unit without objects ("遥测规一化值为空")
  std::vector<Update> Updates;
  std::vector<std::string> Missing;  // keys of objects without a point
};

// Reads every object of the unit with its family's getter and maps each one to its point.
Received Decode(asdu::ASDU& a, const FindPoint& find);

// Encodes a value text for a command point and hands the command to c. A point with a monitor
// type sends nothing and succeeds.
Result<> WriteCommand(asdu::Connect& c, const PointAddress& p, std::string_view text, asdu::CommonAddr ca,
                      const Time& now);

// The periodic requests: at most one per tick, general interrogation first. A request counts as
// sent for its interval when it was handed on; a general interrogation that could not be sent is
// tried again on the next tick.
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Request { None, Interrogation, CounterInterrogation, ClockSync };
  Schedule(int64_t gi_s, int64_t ci_s, int64_t sync_s) : gi_(gi_s), ci_(ci_s), sync_(sync_s) {}
  // The request due at now, if any.
  Request Due(Clock::time_point now) const;
  // Records the outcome of the request Due gave.
  void Sent(Request r, Clock::time_point now, bool ok);
  // Makes the general interrogation due at once (a new connection), when one is configured.
  void InterrogateNow() { last_gi_.reset(); }

 private:
  static bool IsDue(int64_t interval_s, const std::optional<Clock::time_point>& last, Clock::time_point now);
  int64_t gi_, ci_, sync_;
  std::optional<Clock::time_point> last_gi_, last_ci_, last_sync_;
};

}  // namespace corvane::driver::iec104
