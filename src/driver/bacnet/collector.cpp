/*
 * Polls BACnet devices in one loop on the thread that calls Start and lets writes in between the
 * reads. init sorts the points into frames by device and interval, and the loop reads each due
 * frame in batches and passes the answers to the points. mu_ is held for each request and for the
 * tables a write looks up, so polls and writes never overlap. Clearing running_ ends the loops,
 * and done_ tells Stop that the client is closed and the reader thread joined.
 */
#include "driver/bacnet/collector.h"

#include <charconv>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "driver/protocol.h"
#include "log/log.h"
#include "protocol/bacnet/helpers/helpers.h"

namespace corvane::driver::bacnet {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kPassPause = std::chrono::milliseconds(10);
constexpr auto kIdleLog = std::chrono::seconds(10);

std::string_view Trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Succeeds only if the whole text is one number. On failure out may already hold a leading part,
// as with 12 from 12x, so callers must not use it.
template <typename T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Prefix {
  std::string_view text;
  uint16_t area;
};
// In this order: no prefix is matched by a shorter one listed before it.
constexpr Prefix kPrefixes[] = {{"AI", 0},  {"AO", 1},  {"AV", 2},  {"BI", 3},  {"BO", 4},
                                {"BV", 5},  {"MSI", 13}, {"MSO", 14}, {"MSV", 19}, {"DEV", 8}};

bool IsBitPoint(const PointRow& p) { return p.Type == "bool" && p.ValueType == "bit"; }

}  // namespace

// Takes the address apart from both ends: the prefix gives the object type, a bit point's last
// field the bit, and what remains is a hexadecimal instance with an optional property before it.
// AV1F gives area 2, the present value and instance 31.
Result<BacnetPoint> parseAddress(const PointRow& point) {
  const std::string_view addr = point.Addr;
  if (point.IsArray) return Failf("array point not supported: {}", addr);
  BacnetPoint out;
  std::string_view rest;
  bool matched = false;
  for (const auto& p : kPrefixes) {
    if (addr.starts_with(p.text)) {
      out.Area = p.area;
      rest = addr.substr(p.text.size());
      matched = true;
      break;
    }
  }
  if (!matched) return Failf("area not supported: {}", addr);
  if (IsBitPoint(point)) {
    // The last dot is used, so a dot between property and instance stays in rest. For a bit point
    // AV10.3 gives bit 3 and instance 0x10, which is 16.
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return Failf("invalid address: bit index is required: {}", addr);
    int bit = 0;
    if (!ParseNumber(rest.substr(dot + 1), bit)) return Failf("invalid address: {}", addr);
    out.BitOffset = bit;
    rest = rest.substr(0, dot);
  }
  const auto dot = rest.find('.');
  std::string_view instance = rest;
  out.PropertyType = btypes::kPresentValue;
  if (dot != std::string_view::npos) {
    instance = rest.substr(dot + 1);
    auto property = btypes::Get(rest.substr(0, dot));
    if (!property) return Failf("invalid property address: {} {}", rest, property.error().What());
    out.PropertyType = *property;
  }
  if (!ParseNumber(instance, out.Address, 16)) return Failf("parse address error: {}", rest);
  return out;
}

// Expects ip:port:instance with blanks around it ignored. Exactly three fields are accepted, so an
// address that itself contains colons is refused, and whatever goes wrong is reported with the
// same text.
Result<btypes::Device> ParseDeviceAddress(std::string_view dev_addr) {
  const std::string_view key = Trim(dev_addr);
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const auto colon = key.find(':', start);
    fields.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  uint32_t instance = 0;
  int port = 0;
  if (fields.size() != 3 || !ParseNumber(fields[2], instance) || !ParseNumber(fields[1], port)) {
    return Failf("invalid device address: {}", key);
  }
  btypes::Device d;
  d.ID.Instance = instance;
  d.DeviceID = instance;
  d.Ip = std::string(fields[0]);
  d.Port = port;
  auto made = btypes::NewDevice(std::move(d));
  if (!made) return Failf("invalid device address: {}", key);
  return made;
}

// The point's value type picks the type held by the result, and the text has to fit it exactly:
// nothing is trimmed, and an empty text passes only for a string.
Result<btypes::PropertyValue> convertValue(const PointRow& point, std::string_view text) {
  const std::string& vt = point.ValueType;
  if (vt.empty()) return Failf("point value type is empty: {}.{}", point.DeviceID, point.PointID);
  auto parse_error = [&](std::string_view why) {
    return Failf("parse value error: {}", fmt::format("parsing \"{}\": {}", text, why));
  };
  if (vt == "bool") {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
      if (text == t) return btypes::PropertyValue(true);
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
      if (text == f) return btypes::PropertyValue(false);
    return parse_error("invalid syntax");
  }
  if (vt == "uint8" || vt == "uint32") {
    uint64_t v = 0;
    if (!ParseNumber(text, v)) return parse_error("invalid syntax");
    // The number is read at 64 bits and then held to the type's limit, so 300 for uint8 is out of
    // range instead of being cut to 44.
    const uint64_t max = vt == "uint8" ? 0xFF : 0xFFFFFFFF;
    if (v > max) return parse_error("value out of range");
    return btypes::PropertyValue(static_cast<uint32_t>(v));  // both go out as Unsigned
  }
  if (vt == "string") return btypes::PropertyValue(std::string(text));
  if (vt == "float32" || vt == "float64") {
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec == std::errc::invalid_argument || p != text.data() + text.size())
      return parse_error("invalid syntax");
    // from_chars also accepts inf and nan, which are refused here; 1e999 arrives as
    // result_out_of_range.
    if (ec == std::errc::result_out_of_range || !std::isfinite(d)) return parse_error("value out of range");
    if (vt == "float64") return btypes::PropertyValue(d);
    const auto f = static_cast<float>(d);
    if (!std::isfinite(f)) return parse_error("value out of range");
    return btypes::PropertyValue(f);
  }
  return Failf("value type not supported: {}", vt);
}

// Maps each kind of property value to a point value. No result means the kind has no counterpart,
// and readData then leaves the point as it was, while a BACnet null does give a value, the null
// one.
std::optional<corvane::Value> ReadValue(const btypes::PropertyValue& v, const BacnetPoint& address) {
  return std::visit(
      [&](const auto& x) -> std::optional<corvane::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, btypes::Date> || std::is_same_v<T, btypes::Time> ||
                      std::is_same_v<T, btypes::DataTime> || std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::optional<btypes::BitString>>) {
          const int bit = address.BitOffset;
          if (!x || bit < 0 || bit >= btypes::BitString::kCapacityBits) return corvane::Value(false);
          return corvane::Value(x->Bit(bit));
        } else if constexpr (std::is_same_v<T, btypes::Null>) {
          return corvane::Value(nullptr);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, float> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return corvane::Value(x);
        } else if constexpr (std::is_same_v<T, btypes::Enumerated>) {
          return corvane::Value(static_cast<uint32_t>(x));
        } else if constexpr (std::is_same_v<T, btypes::OctetString>) {
          return corvane::Value::Bytes(std::string(x.Value.begin(), x.Value.end()));
        } else if constexpr (std::is_same_v<T, btypes::ObjectID>) {
          return corvane::Value(btypes::String(x));
        } else {  // a list
          // Elements go through the same mapping with the same address, and those without a
          // counterpart are dropped, so the list can be shorter than the one received.
          corvane::ValueList out;
          for (const auto& e : x)
            if (auto ev = ReadValue(e, address)) out.push_back(std::move(*ev));
          return corvane::Value(std::move(out));
        }
      },
      v.V);
}

// A frame never read is due at once. After that a positive interval counts from the last start
// (1000 ms after 5000 means due from 6000 on), a negative one is due on every pass, and zero is
// never due again.
bool Collector::Frame::isOK(Clock::time_point now) const {
  if (!Time) return true;
  if (Interval <= 0) return Interval < 0;
  return *Time + std::chrono::milliseconds(Interval) <= now;
}

Collector::Collector(std::shared_ptr<models::DataChannel> row) : BaseCollector(std::move(row)) {
  auto ch = GetDataChannel();
  if (PrepareChannelOptions(*ch, Logger()) && ch->Options && ch->Options->Has<BacnetChannel>()) {
    option_ = ch->Options->Get<BacnetChannel>();
  }
}

// Stop waits only for a limited time, so the client and the reader thread are dealt with here as
// well. Close comes before join, which waits until ClientRun returns.
Collector::~Collector() {
  (void)Stop();
  if (client_) (void)client_->Close();
  if (reader_.joinable()) reader_.join();
}

std::string Collector::Address() const { return address_; }

// Files a point under its device and interval for polling, and under its own pointer for writing.
// Virtual points and points without an address are accepted but put in no table, so they are never
// polled.
Result<> Collector::AddPoint(Device&, MeasurePoint& point) {
  auto& row = point.DevicePoint;
  if (row.Addr.empty() || row.Virtual) return {};
  if (row.DevAddr.empty()) return Fail("device address is emptry");
  const std::string key(Trim(row.DevAddr));
  auto it = bacnetDeviceMap_.find(key);
  if (it == bacnetDeviceMap_.end()) {
    auto d = ParseDeviceAddress(key);
    if (!d) return std::unexpected(d.error());
    // Held by pointer, so the device address kept in writable_ stays good while the map grows.
    auto bd = std::make_unique<BacnetDevice>();
    bd->device = std::move(*d);
    it = bacnetDeviceMap_.emplace(key, std::move(bd)).first;
  }
  auto a = parseAddress(row);
  if (!a) return Failf("parse address error: {}", a.error().What());
  if (row.UpdateInterval <= 0) row.UpdateInterval = 1000;
  Frame& f = it->second->frameMap[row.UpdateInterval];
  f.Interval = row.UpdateInterval;
  f.points.push_back({&point, *a});
  writable_[&point] = {it->second.get(), *a};
  return {};
}

Result<> Collector::init() {
  Logger().Info("channel init");
  const auto& o = *option_;
  if (o.IP.empty()) return Failf("invalid ip: {}", o.IP);
  if (o.Port <= 0) return Failf("invalid port: {}", o.Port);
  std::lock_guard lk(mu_);  // a write arriving meanwhile sees no tables or all of them
  // Both tables go together, since writable_ points at the devices bacnetDeviceMap_ owns.
  bacnetDeviceMap_.clear();
  writable_.clear();
  if (auto r = InitPoints([this](Device& d, MeasurePoint& p) { return AddPoint(d, p); }); !r) {
    Logger().Warn("init device error: {}", r.error().What());
  }
  bn::ClientSettings s;
  s.Ip = o.IP;
  s.Port = static_cast<int>(o.Port);
  s.Logger = Logger();
  auto c = bn::NewClient(std::move(s));
  if (!c) return std::unexpected(c.error());
  client_ = std::move(*c);
  address_ = fmt::format("{}:{}", o.IP, o.Port);
  GetDataChannel()->Address = address_;
  return {};
}

// Asks each device's own device object for the largest message it accepts, before the first poll.
// A device that fails to answer, or whose answer does not convert to a number, gets
// kDefaultMaxApdu.
void Collector::readMaxApdu() {
  for (auto& [key, d] : bacnetDeviceMap_) {
    if (!running_) return;
    btypes::PropertyData rp;
    rp.Object.ID = {btypes::kDeviceType, d->device.ID.Instance};
    btypes::Property p;
    p.Type = kMaxApduLengthAccepted;
    rp.Object.Properties.push_back(p);
    std::lock_guard lk(mu_);
    auto got = client_->ReadProperty(d->device, rp);
    uint32_t max = kDefaultMaxApdu;
    if (got) {
      if (auto [ok, v] = protocol::bacnet::helpers::data::ToUint32(*got); ok) max = v;
    } else {
      Logger().Debug("read max apdu of {}: {}", key, got.error().What());
    }
    d->device.MaxApdu = max;
  }
}

// Keeps the last values and changes only the quality. Points that never had a value and points
// already offline are skipped, so Changed is raised only for a real change.
void Collector::markOffline(BacnetDevice& device) {
  for (auto& [interval, f] : device.frameMap) {
    for (auto& pp : f.points) {
      std::lock_guard lk(*pp.point);
      if (pp.point->Value.IsNull() || pp.point->Quality == kOfflineQuality) continue;
      pp.point->Quality = kOfflineQuality;
      pp.point->Changed = true;
    }
  }
}

// Reads one batch in a single request and hands each answer to the point at the same index, so the
// order of objects sent must match the order of batch. A failed request touches the points only
// when it takes the device offline.
void Collector::readData(BacnetDevice& device, std::span<const PolledPoint> batch) {
  std::lock_guard lk(mu_);
  try {
    btypes::MultiplePropertyData rp;
    for (const auto& pp : batch) {
      btypes::Object o;
      o.ID = {pp.address.Area, pp.address.Address};
      btypes::Property p;
      p.Type = pp.address.PropertyType;
      o.Properties.push_back(std::move(p));
      rp.Objects.push_back(std::move(o));
    }
    auto got = client_->ReadMultiProperty(device.device, rp);
    if (!got) {
      Logger().Error("read data error: {}", got.error().What());
      // Counts failed batches in a row, since a success sets it back to 0; the offline flag keeps
      // the points from being marked again on each further failure.
      if (++device.failed >= kFailedBatchesOffline && !device.offline) {
        device.offline = true;
        Logger().Warn("device {} offline after {} failed reads", device.device.DeviceID, device.failed);
        markOffline(device);
      }
      return;
    }
    device.failed = 0;
    device.offline = false;
    // Bounded by both sizes: a short answer leaves the remaining points untouched.
    for (size_t k = 0; k < got->Objects.size() && k < batch.size(); ++k) {
      if (!running_) return;
      const auto& obj = got->Objects[k];
      if (obj.Properties.empty()) continue;
      MeasurePoint& point = *batch[k].point;
      const auto& prop = obj.Properties.front();
      if (prop.Error) {
        Logger().Error("read point({}.{}) error: error class {} code {}", point.DevicePoint.DeviceID,
                       point.DevicePoint.PointID, btypes::bacerr::String(prop.Error->Class),
                       btypes::bacerr::CodeString(prop.Error->Code));
        std::lock_guard pl(point);
        if (point.Quality != kQualityBad) {
          point.Quality = kQualityBad;
          point.Changed = true;
        }
        continue;
      }
      auto v = ReadValue(prop.Data, batch[k].address);
      if (!v) continue;
      if (auto r = point.UpdateValue(*v); !r) {
        Logger().Error("update point({}.{}) value error: {}", point.DevicePoint.DeviceID, point.DevicePoint.PointID,
                       r.error().What());
        continue;
      }
      // A point that was offline or bad is good again with this read, changed or not.
      std::lock_guard pl(point);
      if (point.Quality != 0 && !point.Value.IsNull()) {
        point.Quality = 0;
        point.Changed = true;
      }
    }
  } catch (const std::exception& e) {
    Logger().Error("panic: {}", e.what());
  }
}

// Blocks until the channel stops or fails to start. Each way out runs through finish, or Stop
// would wait its full time for done_.
Result<> Collector::Start() {
  {
    std::lock_guard lk(done_mu_);
    started_ = true;
  }
  auto finish = [this](Result<> r) {
    // The order matters: closing comes first because the join waits for ClientRun to return, and
    // only then is done_ set, so a Stop that sees it knows the thread is gone.
    if (client_) (void)client_->Close();
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    return r;
  };
  try {
    if (!option_) {
      Logger().Error("channel communication option not set");
      return finish(Fail("channel communication option not set"));
    }
    if (auto r = init(); !r) {
      Logger().Error("{}", r.error().What());
      Disconnected();
      return finish(r);
    }
    // Stop may have come while init ran.
    if (!running_) return finish({});
    Logger().Info("channel start");
    auto st = stop_.get_token();
    reader_ = std::jthread([c = client_.get()] { c->ClientRun(); });
    Connected();
    if (bacnetDeviceMap_.empty()) {
      while (running_ && !Wait(st, kIdleLog)) {
        if (running_) Logger().Info("no device available or no points available");
      }
      return finish({});
    }
    readMaxApdu();
    while (running_) {
      for (auto& [key, d] : bacnetDeviceMap_) {
        if (!running_) return finish({});
        for (auto& [interval, f] : d->frameMap) {
          if (!running_) return finish({});
          const auto now = Clock::now();
          if (!f.isOK(now)) continue;
          // Set before reading, so the interval runs from start to start and a failed frame waits
          // for its next turn.
          f.Time = now;
          for (size_t i = 0; i < f.points.size(); i += kBatchSize) {
            if (!running_) return finish({});
            const size_t n = std::min(kBatchSize, f.points.size() - i);
            while (writers_.load() > 0 && running_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            readData(*d, std::span<const PolledPoint>(f.points.data() + i, n));
          }
        }
      }
      HandleData();
      if (Wait(st, kPassPause)) break;
    }
  } catch (const std::exception& e) {
    Logger().Error("panic: {}", e.what());
  }
  return finish({});
}

Result<> Collector::Stop() {
  Logger().Info("stop channel");
  // The exchange lets only the first call signal and wait; a later one, such as the destructor's,
  // goes straight on. Without a Start there is nothing to wait for.
  if (running_.exchange(false)) {
    stop_.request_stop();
    std::unique_lock lk(done_mu_);
    if (started_) done_cv_.wait_for(lk, kStopWait, [&] { return done_; });
  }
  StopStateTimer();
  return {};
}

Result<> Collector::setValue(const std::string& device_id, const std::string& point_id, const std::string& text) {
  // Counted before waiting for mu_: the polling loop pauses between batches while the count is
  // above 0, so a write is not held up until the whole pass ends.
  writers_.fetch_add(1);
  std::unique_lock lk(mu_);
  writers_.fetch_sub(1);
  if (!client_) return Failf("bacnet collector not running: {}", Name());
  auto p = GetPoint(device_id, point_id);
  if (!p) return Failf("无法执行控制输出, 测点不存在:{}", point_id);
  if (p->DevicePoint.Virtual) return p->UpdateValue(corvane::Value(text));
  auto it = writable_.find(p.get());
  // A write that reaches no device is never reported as done.
  if (it == writable_.end()) return Failf("point has no BACnet address: {}", point_id);
  auto v = convertValue(p->DevicePoint, text);
  if (!v) return std::unexpected(v.error());
  const auto& [device, address] = it->second;
  btypes::PropertyData wp;
  wp.Object.ID = {address.Area, address.Address};
  btypes::Property prop;
  prop.Type = address.PropertyType;
  prop.Data = std::move(*v);
  prop.Priority = 0;  // none sent: the device applies its default
  wp.Object.Properties.push_back(std::move(prop));
  return client_->WriteProperty(device->device, wp);
}

Result<> Collector::SetValue(const iot::SetValueRequest& req) {
  if (!running_) return Failf("bacnet collector not running: {}", Name());
  auto r = setValue(req.DeviceID, req.PointID, req.Value);
  if (!r) Logger().Info("set value error: {}", r.error().What());
  return r;
}

// Writes one value after another and stops at the first failure; the values written before it stay
// written.
Result<> Collector::BatchSetValue(const iot::BatchSetValueRequest& req) {
  if (!running_) return Failf("bacnet collector not running: {}", Name());
  for (const auto& [device_id, points] : req.Devices) {
    for (const auto& [point_id, value] : points) {
      if (auto r = setValue(device_id, point_id, value); !r) {
        Logger().Info("batch set value failure: {}", r.error().What());
        return r;
      }
    }
  }
  return {};
}

std::shared_ptr<driver::Collector> NewCollector(std::shared_ptr<models::DataChannel> row) {
  return std::make_shared<Collector>(std::move(row));
}

}  // namespace corvane::driver::bacnet
