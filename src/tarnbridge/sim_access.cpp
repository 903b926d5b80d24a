/*
 * Simulates the OPC access layer with fixed servers held in memory. SimAccess checks the node and
 * gets the server for a ProgID; SimConnection keeps the set of items its client added and passes
 * reads and writes of those to the shared SimServer, which holds the values. Servers live as long
 * as the process, so a write through one connection is seen by the others and survives a Close.
 * Locks nest one way: a connection's lock first, then its server's.
 */
#include "tarnbridge/sim_access.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::tarnbridge {

namespace {

using Clock = std::chrono::system_clock;

struct SimItem {
  std::string id;
  ItemData value;
  int16_t quality = 192;
  bool writable = true;
  Clock::time_point stamp;
  bool ramp = false;
  std::chrono::milliseconds delay{0};
};

// One server's items; process-wide per ProgID.
class SimServer {
 public:
  SimServer() {
    auto t0 = Clock::now();
    start_ = t0;
    auto add = [&](std::string id, ItemData v, int16_t q = 192, bool w = true) {
      SimItem it{id, std::move(v), q, w, t0};
      items_.emplace(id, std::move(it));
    };
    add("Line1.Speed", 12.5);
    add("Line1.Count", int64_t{42});
    add("Line1.Running", true);
    add("Line1.Name", std::string("mixer"));
    add("Line1.Status", int64_t{11});
    add("Line1.Setpoint", 50.0);
    add("Line1.Ramp", int64_t{0});
    // The id must match the one just added, as operator[] would otherwise create a new, empty
    // item.
    items_["Line1.Ramp"].ramp = true;
    add("Line1.Diag.Offline", int64_t{7}, 8, false);
    add("Line1.Diag.Bad", int64_t{3}, 0, false);
    add("Line1.Diag.Uncertain", 1.5f, 84, false);
    add("Line1.Diag.Limited", int64_t{5}, 64, false);
    add("Line1.Diag.Tiny", 0.00001, 192, false);
    add("Line1.Diag.Big", 1234567.0, 192, false);
    add("Line1.Diag.Slow", int64_t{1}, 192, false);
    items_["Line1.Diag.Slow"].delay = std::chrono::milliseconds(300);
  }

  // Needs no lock, because the set of ids is fixed once the constructor ends; only the items'
  // contents change.
  bool Has(const std::string& id) const { return items_.count(id) > 0; }

  std::optional<ItemValue> Read(const std::string& id) {
    std::chrono::milliseconds delay{0};
    ItemValue out;
    {
      std::lock_guard lk(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return std::nullopt;
      SimItem& item = it->second;
      if (item.ramp) {
        auto now = Clock::now();
        // Whole seconds since the server was created, rounded down: 2.9 s gives 2. A value written
        // to this item is replaced at the next read.
        item.value = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
        item.stamp = now;
      }
      out = {item.value, item.quality, item.stamp};
      delay = item.delay;
    }
    // Slept outside the lock, so reads through other connections are not held up.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return out;
  }

  // Returns an empty text on success. The item keeps its type and quality; only value and
  // timestamp change, and a refused write changes nothing.
  std::string Write(const std::string& id, const std::string& text) {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return "OPC_E_UNKNOWNITEMID: the item ID is not defined in the server address space";
    SimItem& item = it->second;
    if (!item.writable) return "OPC_E_BADRIGHTS: the item's access rights do not allow the operation";
    auto parsed = Convert(item.value, text);
    if (!parsed) return "DISP_E_TYPEMISMATCH: type mismatch";
    item.value = *parsed;
    item.stamp = Clock::now();
    return {};
  }

  // Names are cut by prefix length, 11 for Line1.Diag. and 6 for Line1., so Line1.Diag.Slow
  // becomes the leaf Slow. An item under any other prefix would need its own case here.
  AccessTree Tree() const {
    AccessTree root{"root", {}, {}};
    AccessTree line{"Line1", {}, {}};
    AccessTree diag{"Diag", {}, {}};
    for (const auto& [id, item] : items_) {
      if (id.starts_with("Line1.Diag.")) {
        diag.leaves.push_back({id.substr(11), id});
      } else {
        line.leaves.push_back({id.substr(6), id});
      }
    }
    line.branches.push_back(std::move(diag));
    root.branches.push_back(std::move(line));
    return root;
  }

 private:
  // The current value's type decides how the text is read, so a write never changes an item's
  // type. No result means a mismatch.
  static std::optional<ItemData> Convert(const ItemData& like, const std::string& text) {
    auto whole = [&](auto& v) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be used up: for an integer, 42 passes but 42x and the empty text do
      // not.
      return ec == std::errc() && p == text.data() + text.size() && !text.empty();
    };
    if (std::holds_alternative<bool>(like)) {
      if (text == "true" || text == "1") return ItemData(true);
      if (text == "false" || text == "0") return ItemData(false);
      return std::nullopt;
    }
    if (std::holds_alternative<int64_t>(like)) {
      int64_t v = 0;
      if (whole(v)) return ItemData(v);
      double d = 0;  // a whole number written as a float ("3.0")
      if (whole(d) && d == static_cast<double>(static_cast<int64_t>(d))) return ItemData(static_cast<int64_t>(d));
      return std::nullopt;
    }
    if (std::holds_alternative<uint64_t>(like)) {
      uint64_t v = 0;
      if (whole(v)) return ItemData(v);
      return std::nullopt;
    }
    if (std::holds_alternative<float>(like)) {
      float v = 0;
      if (whole(v)) return ItemData(v);
      return std::nullopt;
    }
    if (std::holds_alternative<double>(like)) {
      double v = 0;
      if (whole(v)) return ItemData(v);
      return std::nullopt;
    }
    return ItemData(text);
  }

  mutable std::mutex mu_;
  std::map<std::string, SimItem> items_;
  Clock::time_point start_;
};

const std::vector<std::string>& ServerNames() {
  static const std::vector<std::string> names = {"Corvane.Simulation.1", "Corvane.Simulation.2"};
  return names;
}

bool Reachable(const std::string& node) { return node.empty() || node == "localhost" || node == "127.0.0.1"; }

std::shared_ptr<SimServer> ServerOf(const std::string& prog_id) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<SimServer>> servers;
  bool known = false;
  // Checked before the map is indexed, which would otherwise create a server for any name asked
  // for.
  for (const auto& n : ServerNames()) known = known || n == prog_id;
  if (!known) return nullptr;
  std::lock_guard lk(mu);
  auto& s = servers[prog_id];
  if (!s) s = std::make_shared<SimServer>();
  return s;
}

class SimConnection final : public OpcConnection {
 public:
  SimConnection(std::shared_ptr<SimServer> server, DiagnosticSink diag) : server_(std::move(server)), diag_(std::move(diag)) {}

  // Adds what it can: a failing item does not undo or stop the others. Each new failure goes in
  // front of the text, so the last one comes first. The sink runs under mu_ and must not call back
  // into this connection.
  std::string Add(const std::vector<std::string>& item_ids) override {
    std::lock_guard lk(mu_);
    std::string failures;
    for (const auto& id : item_ids) {
      if (closed_) {
        failures = id + ":connection closed" + failures;
        continue;
      }
      if (!server_->Has(id)) {
        failures = id + ":OPC_E_UNKNOWNITEMID" + failures;
        continue;
      }
      added_.insert(id);
    }
    if (!failures.empty() && diag_) diag_("add items: " + failures);
    return failures;
  }

  // The item must have been added first, even if the server has it. mu_ stays held during the
  // server's delay, so calls on one connection run one at a time.
  std::optional<ItemValue> Read(const std::string& item_id) override {
    std::lock_guard lk(mu_);
    if (closed_ || !added_.count(item_id)) return std::nullopt;
    return server_->Read(item_id);
  }

  std::string Write(const std::string& item_id, const std::string& value) override {
    std::lock_guard lk(mu_);
    if (closed_ || !added_.count(item_id)) return kNoWrite;
    return server_->Write(item_id, value);
  }

  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    added_.clear();
  }

 private:
  std::shared_ptr<SimServer> server_;
  DiagnosticSink diag_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::string> added_;
};

class SimAccess final : public OpcAccess {
 public:
  explicit SimAccess(DiagnosticSink diag) : diag_(std::move(diag)) {}

  ConnectResult Connect(const std::string& prog_id, const std::vector<std::string>& nodes,
                        const std::vector<std::string>& item_ids) override {
    auto server = Find(prog_id, nodes);
    if (!server.second) return {nullptr, server.first};
    auto c = std::make_shared<SimConnection>(server.second, diag_);
    // Unknown items do not fail the connect; they are reported only through the sink, as Add's
    // result is not used.
    c->Add(item_ids);
    return {c, {}};
  }

  std::vector<std::string> ListServers(const std::string& node) override {
    if (!Reachable(node)) {
      if (diag_) diag_("list servers on " + node + ": " + kConnectionFailed);
      return {};
    }
    return ServerNames();
  }

  std::optional<AccessTree> Browse(const std::string& prog_id, const std::vector<std::string>& nodes) override {
    auto server = Find(prog_id, nodes);
    if (!server.second) return std::nullopt;
    return server.second->Tree();
  }

 private:
  // The server on the first node that works, or the joined failure text.
  std::pair<std::string, std::shared_ptr<SimServer>> Find(const std::string& prog_id, const std::vector<std::string>& nodes) {
    std::string failures;
    // Nodes are tried in order and the first that works wins. An unknown ProgID and an unreachable
    // node leave the same line, one per node; with no nodes the text is kTryConnectFailed alone.
    for (const auto& node : nodes) {
      auto s = Reachable(node) ? ServerOf(prog_id) : nullptr;
      if (s) return {{}, s};
      failures += std::string(kConnectionFailed) + "\n";
    }
    std::string text = kTryConnectFailed + failures;
    if (diag_) diag_(text);
    return {text, nullptr};
  }

  DiagnosticSink diag_;
};

}  // namespace

// The sink may be empty, as it is tested before each use; otherwise it can be called from several
// threads at once.
std::shared_ptr<OpcAccess> NewSimulatedAccess(DiagnosticSink diagnostics) {
  return std::make_shared<SimAccess>(std::move(diagnostics));
}

}  // namespace corvane::tarnbridge
