// The running form of one configured point: its row, compiled expressions and current value,
// with the value pipeline that turns raw values into point values. The record a collector makes
// of the point's address is the collector's own (driver/plc PointTable).
//
// Pipeline of UpdateValue: convert to the point type, multiply by the factor, add the base
// value (integer points in double arithmetic rounded half away from zero, floating points in
// exact decimal arithmetic), check the limits (integer points only when a factor or base value
// is set), invert bools, run the point expression on "value", then test for change against the
// dead band or, when unchanged, the dead time (300 s when not set).
//
// A value that is not a finite number (NaN, an infinity, or a text reading as one) is refused
// everywhere: UpdateValue fails with an error and the point keeps its value; the conversion
// operations reject it.
//
// Concurrency: one task updates a point at a time (the poll task, or one worker per point of a
// frame). Value, Quality and LastUpdate are stored under the point lock (the pipeline takes it;
// other writers, such as the hand-off setting LastUpdate, take it too), so other tasks (the
// OPC UA server) read them consistently through Snapshot(). The lock is recursive: a collector
// may hold it around a multi-step update that calls the pipeline.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "driver/decimal.h"
#include "driver/expression.h"
#include "models/device_point.h"
#include "util/error.h"
#include "util/recursive_lock.h"
#include "util/shared_text.h"
#include "util/time.h"
#include "util/value.h"

namespace corvane::driver {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The environment of a device's virtual-point expressions: the last value of every point of the
// device by point ID.
using ExpressionParams = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// Point types.
enum class PointType : uint8_t { Unsupported, Int, Bool, Float, Double, String, Date, Time, DateTime };
PointType ParsePointType(std::string_view type);

// The configuration row as a running point keeps it: the row's fields that collectors and the
// pipeline read, with one-word texts that points loaded together share (a row would otherwise be
// most of a point's memory). The fields only the configuration store and the web pages show
// (description, group, unit, format, channel ID, order number) stay in the store.
struct PointRow {
  PointRow() = default;
  PointRow(const models::DevicePoint& row) : PointRow(row, nullptr) {}  // NOLINT: rows convert
  PointRow(const models::DevicePoint& row, SharedText::Pool* pool);

  SharedText DeviceID;
  SharedText PointID;
  SharedText Name;
  SharedText Type;
  SharedText AccessMode;
  SharedText DevAddr;
  SharedText Generator;
  SharedText Addr;
  SharedText ValueType;
  SharedText Expression;
  // Limits; NaN when not set, which every comparison fails, so no value is refused by it.
  double MinValue = std::numeric_limits<double>::quiet_NaN();
  double MaxValue = std::numeric_limits<double>::quiet_NaN();
  double Deadband = 0;
  int64_t Deadtime = 0;
  double BasicValue = 0;
  double Factor = 0;
  int64_t UpdateInterval = 0;
  int64_t SaveInterval = 0;
  bool IsArray = false;
  bool Edge = false;
  bool Virtual = false;
  bool Not = false;
};

class MeasurePoint {
 public:
  explicit MeasurePoint(const models::DevicePoint& row) : MeasurePoint(row, nullptr) {}
  // Equal texts of the row share the pool's block.
  MeasurePoint(const models::DevicePoint& row, SharedText::Pool* pool);
  MeasurePoint(const MeasurePoint&) = delete;
  MeasurePoint& operator=(const MeasurePoint&) = delete;

  // The point lock (also usable with std::lock_guard / std::unique_lock).
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  bool TryLock() const { return mu_.try_lock(); }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }
  bool try_lock() const { return mu_.try_lock(); }

  // Compiles the point expression (Expression) and the virtual expression (Addr) when they are
  // not empty; a compile error is returned and the point keeps no compiled form.
  Result<> CompileExpression();
  Result<> CompileVirtual();
  bool HasExpression() const { return compiled_ && compiled_->expression; }
  bool HasEvaluable() const { return compiled_ && compiled_->evaluable; }

  // The main entry: no error when conversion or limits reject the value; an error for an
  // unsupported point type, a value that is not a finite number, or a fault.
  Result<> UpdateValue(const corvane::Value& v);
  // Stores a bool the collector already converted (no inversion, no expression); → changed.
  bool UpdateBoolValue(bool b);
  // Array points: a zero list of n elements when the point has no value (marks it changed).
  void InitArrayIfNil(size_t n);
  // Converts one element like a single value (scaling, limits, inversion, expression) and
  // stores it when it differs. Refused (false, nothing changes): an index outside the list, a
  // point holding no list of its type, a rejected value. → the element changed.
  bool UpdateArrayItem(size_t index, const corvane::Value& v);

  // Pipeline steps, also callable on their own: the converted value, or none when rejected.
  std::optional<int64_t> ConvertIntValue(const corvane::Value& v);
  std::optional<uint64_t> ConvertUIntValue(const corvane::Value& v);
  std::optional<double> ConvertFloatValue(const corvane::Value& v);
  std::optional<bool> ConvertBoolValue(const corvane::Value& v);
  std::optional<std::string> ConvertStringValue(const corvane::Value& v);
  std::optional<int64_t> CalcIntValue(double x);
  std::optional<double> CalcFloatValue(double x);
  // Change test and store; → changed.
  bool UpdateIntValue(int64_t v);
  bool UpdateFloatValue(double v);
  bool UpdateStringValue(std::string_view v);

  // True when the point has no value, was never handed on, or its dead time (seconds; below 1
  // it becomes 300) has passed since LastUpdate; then also marks it changed.
  bool CheckDeadtime();
  bool CheckDeadtime(const Time& now);
  // History save decision at t (moves LastSave when it says yes).
  bool ShouldSave(const Time& t);
  // Byte length of a raw value type: int16/uint16/bcd16 2, int32/uint32/float32/bcd32/M10000 4,
  // int64/uint64/float64 8, any other 1.
  static int GetByteLen(std::string_view value_type);

  // Converts a cached value (restore of a virtual point at start) to the point's type;
  // scaling, limits, inversion and the expression apply again.
  Result<corvane::Value> RestoreValue(const corvane::Value& cached);

  // Evaluates the virtual expression with the device's environment at `now` and stores the
  // result through UpdateValue. `previous_update` is the point's LastUpdate noted before the
  // hand-off set it to now; the interval functions measure from it. → evaluated. (Defined with
  // the calculation functions in virtual_point.cpp.)
  Result<bool> HandleVirtualPoint(ExpressionParams& params, const Time& now, const std::optional<Time>& previous_update);

  // Called after an UpdateValue of a virtual point that succeeded and marked the point changed
  // (the immediate publication of the hand-off). Set before the point is used.
  using Publisher = std::function<void(MeasurePoint&)>;
  void SetPublisher(Publisher p);

  struct State {
    corvane::Value Value;
    uint16_t Quality = 0;
    std::optional<corvane::Time> LastUpdate;
  };
  // Value, quality and last-update time read under the lock, for other tasks.
  State Snapshot() const;
  void SetQuality(uint16_t q);

  PointType PointKind() const { return type_; }

  // The row (its Name, Type and AccessMode are the point's).
  PointRow DevicePoint;

  // Runtime state.
  corvane::Value Value;                      // none until the first value
  corvane::OptionalTime LastUpdate;          // last hand-off (or restored cache time)
  // The device's own time of the waiting value (a data logger's upload time): the poll hand-off
  // stamps the value with it instead of the pass's time, then forgets it.
  corvane::OptionalTime SourceTime;
  corvane::Time LastSave;                    // zero: never saved
  uint16_t Quality = 0;                      // 0 is good; set by collectors
  bool Changed = false;                      // a value waits for the hand-off
  bool IsArray = false;                      // from the row
  // The point's place in its collector's point table (driver/plc), so that the table finds the
  // point's record without an index of its own; kNoSlot until a table takes the point.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t TableSlot = kNoSlot;

 private:
  friend class VirtualEnv;
  enum class Conv : uint8_t { Ok, Rejected, Fault };

  Result<bool> UpdateLocked(const corvane::Value& v);
  Conv IntOf(const corvane::Value& v, int64_t& out, Error& fault);
  Conv FloatOf(const corvane::Value& v, double& out, Error& fault);
  Conv BoolOf(const corvane::Value& v, bool& out, Error& fault);
  Conv TextOf(const corvane::Value& v, std::string& out, Error& fault);
  Conv CalcInt(double x, int64_t& out);
  Conv CalcFloat(double x, double& out, Error& fault);
  void LogEvalError(const Error& e) const;
  bool StoreIfChanged(bool changed, corvane::Value v);

  // The small members first: they fill the word after the public flags.
  PointType type_ = PointType::Unsupported;
  bool last_update_changed_ = false;
  mutable RecursiveLock mu_;

  // Decimal forms of the factor and the base value, kept while they stay the same, and the last
  // scaling; made on the first scaled floating value (most points have no factor or base value).
  struct DecimalCache {
    uint64_t bits = 0;
    bool valid = false;
    decimal::Shortest dec;
  };
  struct LastScaled {
    uint64_t in = 0, factor = 0, base = 0;
    double out = 0;
    bool valid = false;
  };
  struct Scaling {
    DecimalCache factor_dec, base_dec;
    LastScaled last;
  };
  std::unique_ptr<Scaling> scaling_;

  // State of the calculation functions: the argument's number at the previous call, by key, and
  // a scratch for suffixed keys; made on the first call of one.
  struct CalcState {
    std::map<std::string, double, std::less<>> temp;
    std::string key;
  };
  // Out of line, for the few points that have any of it (most have neither expression): the
  // compiled expressions and the publisher, set while the point is loaded, and the calculation
  // state of a virtual point, made under the point lock by its evaluation.
  struct Compiled {
    std::unique_ptr<const Expression> evaluable;
    std::unique_ptr<const Expression> expression;
    Publisher publisher;  // virtual points only
    std::unique_ptr<CalcState> calc;
  };
  Compiled& MakeCompiled();
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace corvane::driver
