// The OPC DA access layer the proxy service calls: connections to OPC DA servers by ProgID on a
// list of nodes, item reads and writes, server lists and browsing. On Windows it is the COM
// automation layer (com_access.cpp); elsewhere the simulated layer (sim_access.h). This header
// uses the standard library only, so that both builds share it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::tarnbridge {

using ItemData = std::variant<bool, int64_t, uint64_t, float, double, std::string>;

struct ItemValue {
  ItemData value;
  int16_t quality = 0;  // the OPC DA quality word; 0 when the server's does not fit 16 bits
  std::chrono::system_clock::time_point timestamp;
};

struct AccessLeaf {
  std::string name;  // as the server's browser lists it
  std::string item_id;
};
struct AccessTree {
  std::string name;
  std::vector<AccessTree> branches;
  std::vector<AccessLeaf> leaves;
};

// One connection to one OPC DA server, with its group of items. Reads, writes and Close are
// serialised by the connection itself.
class OpcConnection {
 public:
  virtual ~OpcConnection() = default;
  // Adds the items (client handle 1); the failures joined, latest first, "<item>:<reason>" each;
  // empty when all were added.
  virtual std::string Add(const std::vector<std::string>& item_ids) = 0;
  // From the server's cache. None for an item never added or a failed read.
  virtual std::optional<ItemValue> Read(const std::string& item_id) = 0;
  // Empty on success; "No Write performed" for an item never added.
  virtual std::string Write(const std::string& item_id, const std::string& value) = 0;
  // Releases the items and the automation object; later calls fail.
  virtual void Close() = 0;
};

struct ConnectResult {
  std::shared_ptr<OpcConnection> connection;  // null on failure
  std::string error;                           // "TryConnect was not successful: ..." on failure
};

class OpcAccess {
 public:
  virtual ~OpcAccess() = default;
  // Tries the nodes in order; on success adds the items (their failures do not fail the connect).
  virtual ConnectResult Connect(const std::string& prog_id, const std::vector<std::string>& nodes,
                                const std::vector<std::string>& item_ids) = 0;
  // The servers registered on the node, empty names dropped; empty on failure.
  virtual std::vector<std::string> ListServers(const std::string& node) = 0;
  // The address space under a top node named "root"; none on failure.
  virtual std::optional<AccessTree> Browse(const std::string& prog_id, const std::vector<std::string>& nodes) = 0;
};

// Where the layer writes its own diagnostic lines ("OPC " and date and time in front).
using DiagnosticSink = std::function<void(const std::string& line)>;

// The layer of this build: COM on Windows, the simulation elsewhere.
std::shared_ptr<OpcAccess> NewPlatformAccess(DiagnosticSink diagnostics);

// Failure texts of the connect steps of one node.
inline constexpr const char* kConnectionFailed = "Connection failed";
inline constexpr const char* kNoGroups = "cannot get OPCGroups property";
inline constexpr const char* kNoNewGroup = "cannot add new OPC Group";
inline constexpr const char* kNoItems = "cannot get OPC Items";
inline constexpr const char* kNoWrite = "No Write performed";
inline constexpr const char* kTryConnectFailed = "TryConnect was not successful: ";

}  // namespace corvane::tarnbridge
