// The address space the server services answer from: an interface, and an in-memory space with
// namespace 0's minimal nodes (Objects, Server, ServerStatus, CurrentTime i=2258, the reference,
// object, variable and data types the services need) and variables whose value is fixed or read
// from a function on every read.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/ua/services.h"

namespace corvane::opcua::server {

inline constexpr uint8_t kAccessRead = 0x01, kAccessWrite = 0x02;

using ValueSource = std::function<std::optional<ua::DataValue>()>;
// Called after a client's write was stored, with the node and the value written.
using WriteHandler = std::function<void(const ua::NodeId&, const ua::DataValue&)>;
// The outcome of a write that completes later; may be called from any thread, once.
using WriteCompletion = std::function<void(ua::StatusCode)>;
// Carries a client's checked write elsewhere (a device) and reports its outcome through the
// completion; it stores nothing itself unless it wants to (SetValue).
using WriteRouter = std::function<void(const ua::NodeId&, const ua::DataValue&, WriteCompletion)>;

class AddressSpace {
 public:
  virtual ~AddressSpace() = default;
  // One attribute; failures are in the data value's status.
  virtual ua::DataValue Read(const ua::ReadValueId& r) = 0;
  virtual ua::StatusCode Write(const ua::WriteValue& w) = 0;
  // A write whose outcome may come later; the default completes at once with Write.
  virtual void WriteAsync(const ua::WriteValue& w, WriteCompletion done) { done(Write(w)); }
  // References of a node that pass the description's filters; status BadNodeIdUnknown and the rest.
  virtual ua::StatusCode Browse(const ua::BrowseDescription& d, std::vector<ua::ReferenceDescription>& out) = 0;
  virtual bool Exists(const ua::NodeId& n) = 0;
  virtual std::vector<std::string> Namespaces() = 0;
};

struct VariableSpec {
  ua::NodeId id;
  ua::NodeId parent = ua::NodeId(0, ua::id::ObjectsFolder);
  ua::NodeId reference = ua::NodeId(0, ua::id::HasComponent);
  ua::QualifiedName browse_name;
  ua::LocalizedText display_name;
  ua::LocalizedText description;
  ua::NodeId data_type = ua::NodeId(0, ua::id::BaseDataType);
  int32_t value_rank = -1;  // scalar
  uint8_t access_level = kAccessRead;
  double minimum_sampling_interval = 0;
  ua::NodeId type_definition = ua::NodeId(0, ua::id::BaseDataVariableType);
  ValueSource source;     // read on every read when set
  ua::DataValue value;    // otherwise this value
};

struct ObjectSpec {
  ua::NodeId id;
  ua::NodeId parent = ua::NodeId(0, ua::id::ObjectsFolder);
  ua::NodeId reference = ua::NodeId(0, ua::id::Organizes);
  ua::QualifiedName browse_name;
  ua::LocalizedText display_name;
  ua::LocalizedText description;
  ua::NodeId type_definition = ua::NodeId(0, ua::id::BaseObjectType);
};

struct ServerIdentity {
  std::string application_uri = "urn:corvane:server";
  ua::BuildInfo build_info;
};

class MemoryAddressSpace : public AddressSpace {
 public:
  explicit MemoryAddressSpace(ServerIdentity identity = {});

  ua::DataValue Read(const ua::ReadValueId& r) override;
  ua::StatusCode Write(const ua::WriteValue& w) override;
  // With a write router set, a write that passes the checks goes to the router, whose outcome
  // is the client's; without one it is Write.
  void WriteAsync(const ua::WriteValue& w, WriteCompletion done) override;
  ua::StatusCode Browse(const ua::BrowseDescription& d, std::vector<ua::ReferenceDescription>& out) override;
  bool Exists(const ua::NodeId& n) override;
  std::vector<std::string> Namespaces() override;

  // Returns the index of the namespace, adding it when new.
  uint16_t AddNamespace(const std::string& uri);
  Result<> AddObject(const ObjectSpec& o);
  Result<> AddVariable(VariableSpec v);
  Result<> AddReference(const ua::NodeId& source, const ua::NodeId& type, const ua::NodeId& target);
  // Replaces a variable's value with a fixed one (its value function, if any, is dropped).
  Result<> SetValue(const ua::NodeId& n, ua::DataValue v);
  // SetValue for many variables under one lock (the values are moved out); returns the indexes
  // of the entries whose node is no variable, in order.
  std::vector<size_t> SetValues(std::vector<std::pair<ua::NodeId, ua::DataValue>>& values);
  void SetWriteHandler(WriteHandler h);
  void SetWriteRouter(WriteRouter r);
  // True when type is the reference type base or one of its subtypes.
  bool IsSubtype(const ua::NodeId& type, const ua::NodeId& base);

 private:
  struct Ref {
    ua::NodeId type;
    bool forward = true;
    ua::NodeId target;
  };
  struct Node {
    ua::NodeId id;
    ua::NodeClass cls = ua::NodeClass::Object;
    ua::QualifiedName browse_name;
    ua::LocalizedText display_name, description;
    std::vector<Ref> refs;
    ua::NodeId type_definition;
    // variables
    ua::NodeId data_type;
    int32_t value_rank = -1;
    uint8_t access_level = kAccessRead;
    double minimum_sampling_interval = 0;
    ValueSource source;
    ua::DataValue value;
    // types
    bool is_abstract = false;
    bool symmetric = false;
    ua::LocalizedText inverse_name;
    uint8_t event_notifier = 0;
  };
  Node& Add(Node n);  // lock held
  void Link(const ua::NodeId& source, const ua::NodeId& type, const ua::NodeId& target);  // lock held
  void BuildNamespaceZero(const ServerIdentity& identity);
  bool IsSubtypeLocked(const ua::NodeId& type, const ua::NodeId& base) const;
  // The checks of a client's value write; Good when the node takes it (lock held).
  ua::StatusCode CheckWrite(const ua::WriteValue& w) const;

  std::shared_mutex mu_;
  std::unordered_map<ua::NodeId, Node, ua::NodeIdHash> nodes_;
  std::vector<std::string> namespaces_;
  WriteHandler on_write_;
  WriteRouter router_;
  ua::DateTime start_time_;
  ua::BuildInfo build_info_;
};

}  // namespace corvane::opcua::server
