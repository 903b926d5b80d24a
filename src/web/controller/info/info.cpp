/*
 * Reports host and session information and the performance series of a sampler. Information
 * gathers its fields in a sorted map, so that sources can be merged and overridden by key, and
 * then copies them into the reply. The authenticate and info routes share it, but differ in disk
 * data and in the reply's outer form. These routes are set up on the root router without a login
 * filter, so the user fields depend on whether the request carries an identity.
 */
#include "web/controller/info/info.h"

#include <map>

#include "config/config.h"
#include "service/info.h"
#include "transpond/transpond.h"
#include "web/authz/authz.h"

namespace corvane::web::controller::info {

namespace {

// A series as data: null while it has no sample yet.
template <typename T, typename F>
OrderedJson Series(const std::vector<T>& items, F item) {
  if (items.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(item(i));
  return a;
}

OrderedJson DataItems(const std::vector<perf::DataItem>& s) {
  return Series(s, [](const perf::DataItem& d) { return OrderedJson{{"time", d.Time}, {"value", d.Value}}; });
}

OrderedJson DiskItems(const std::vector<perf::DiskItem>& s) {
  return Series(s, [](const perf::DiskItem& d) { return OrderedJson{{"time", d.Time}, {"write", d.Write}, {"read", d.Read}}; });
}

OrderedJson DisksJson(const std::optional<std::vector<perf::DiskIOCounters>>& disks) {
  // Null means the counters could not be read; a successful read without disks gives an empty
  // object instead.
  if (!disks) return nullptr;
  std::map<std::string, OrderedJson> byName;
  for (const auto& d : *disks) {
    OrderedJson o = OrderedJson::object();
    o["readCount"] = d.ReadCount;
    o["mergedReadCount"] = d.MergedReadCount;
    o["writeCount"] = d.WriteCount;
    o["mergedWriteCount"] = d.MergedWriteCount;
    o["readBytes"] = d.ReadBytes;
    o["writeBytes"] = d.WriteBytes;
    o["readTime"] = d.ReadTime;
    o["writeTime"] = d.WriteTime;
    o["iopsInProgress"] = d.IopsInProgress;
    o["ioTime"] = d.IoTime;
    o["weightedIO"] = d.WeightedIO;
    o["name"] = d.Name;
    o["serialNumber"] = d.SerialNumber;
    o["label"] = d.Label;
    // Keyed by disk name: if a name occurs twice, the later entry replaces the earlier one. Disks
    // read as "sdb", "sda" come out as "sda", "sdb".
    byName[d.Name] = std::move(o);
  }
  OrderedJson out = OrderedJson::object();
  for (auto& [name, o] : byName) out[name] = std::move(o);
  return out;
}

OrderedJson PartitionsJson(const std::optional<std::vector<perf::Partition>>& parts) {
  // Unlike Series, an empty list stays an empty array here, and null is kept for a failed read.
  // Entries keep the order in which they were read.
  if (!parts) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& p : *parts) {
    OrderedJson o = OrderedJson::object();
    o["device"] = p.Device;
    o["mountpoint"] = p.Mountpoint;
    o["fstype"] = p.Fstype;
    o["opts"] = p.Opts;
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

void Register(Options o) { RegisterRoot(RootSlot::Info, std::make_shared<InfoController>(std::move(o))); }

InfoController::InfoController(Options o) : o_(std::move(o)) {
  // Replaces an empty function once, so Information can call MqttState without a test.
  if (!o_.MqttState) o_.MqttState = [] { return transpond::Connected(); };
}

void InfoController::Init(http::RouterGroup& root) {
  // The routes hold this plain pointer, so a sampler given in the options must outlive the router.
  // Without one, the host's sampler is used.
  perf::Sampler* m = o_.Metrics ? o_.Metrics : &perf::Host();
  root.GET("/auth/authenticate", [this](http::Context& c) { auth(c); });
  root.GET("/info", [this](http::Context& c) { info(c); });
  root.GET("/zelvo/info", [this](http::Context& c) { info(c); });
  root.GET("/perf/cpu", [this, m](http::Context& c) { SuccessResponse(c, DataItems(m->Cpu())); });
  root.GET("/perf/mem", [this, m](http::Context& c) { SuccessResponse(c, DataItems(m->Mem())); });
  root.GET("/perf/net", [this, m](http::Context& c) {
    SuccessResponse(c, Series(m->Net(), [](const perf::NetItem& n) {
                      return OrderedJson{{"time", n.Time}, {"send", n.Send}, {"recv", n.Recv}};
                    }));
  });
  root.GET("/perf/disk_io_count", [this, m](http::Context& c) { SuccessResponse(c, DiskItems(m->DiskCount())); });
  root.GET("/perf/disk_io_bytes", [this, m](http::Context& c) { SuccessResponse(c, DiskItems(m->DiskBytes())); });
  root.GET("/api/v1/config", [this](http::Context& c) { SuccessResponse(c, OrderedJson{{"corvane", true}}); });
}

OrderedJson InfoController::Information(http::Context& c, bool host_disks) const {
  std::map<std::string, OrderedJson> m;
  // Service values go in first; the fixed keys set below win if a name is the same, for example
  // "clientIP".
  for (const auto& [k, v] : service::GetInfo()) m[k] = ToJson(v);
  // Both stay null unless found: a request without an identity gets null for both, and a known
  // user without a directory or with a failed group lookup gets userInfo but null userGroups. A
  // user in no groups gets an empty array.
  OrderedJson user = nullptr, groups = nullptr;
  if (authz::Identity(c)) {
    if (auto u = GetCurrentUser(c)) {
      user = authz::UserJson(*u);
      if (auto dir = authz::Users()) {
        if (auto g = dir->FindAllUserGroups(*u)) {
          groups = OrderedJson::array();
          for (const auto& ug : *g) groups.push_back(models::ToJson(ug));
        }
      }
    }
  }
  m["clientIP"] = c.ClientIP();
  m["userInfo"] = std::move(user);
  m["userGroups"] = std::move(groups);
  // Disk counters and partitions are read anew per request, and just for callers that ask. For the
  // others the two keys are absent, not null.
  if (host_disks) {
    m["disk"] = DisksJson(perf::ReadDiskIOCounters(o_.Paths));
    m["partitions"] = PartitionsJson(perf::ReadPartitions(o_.Paths));
  }
  m["mqttState"] = o_.MqttState();
  m["ethEnabled"] = config::Get()->Eth.Enabled;
  OrderedJson out = OrderedJson::object();
  for (auto& [k, v] : m) out[k] = std::move(v);
  return out;
}

void InfoController::auth(http::Context& c) const { SuccessResponse(c, Information(c, false)); }

// Sends the object directly, without the SuccessResponse wrapper that auth uses, so clients of the
// two routes parse different outer forms.
void InfoController::info(http::Context& c) const { c.JSON(200, Information(c, true)); }

}  // namespace corvane::web::controller::info
