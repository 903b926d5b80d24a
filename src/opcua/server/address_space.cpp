/*
 * Keeps an OPC UA address space in memory: a map of nodes, each with its own list of references,
 * seeded by the constructor with the standard nodes of namespace 0. The public methods add nodes,
 * set values and serve reads, writes and browses, taking one shared mutex: shared for lookups,
 * exclusive for changes. A variable's value comes either from a function or from a stored value,
 * and the function wins while it is set. Value functions, write handlers and write routers are
 * copied under the lock and called after it is released, so they may call back into this class.
 */
#include "opcua/server/address_space.h"

namespace corvane::opcua::server {

namespace st = ua::status;
using ua::NodeId;
namespace id = ua::id;

namespace {

ua::DataValue Bad(uint32_t code) {
  ua::DataValue v;
  v.status = code;
  return v;
}

// Sets only the value; status and timestamps keep the defaults of DataValue.
ua::DataValue Of(ua::Variant v) {
  ua::DataValue d;
  d.value = std::move(v);
  return d;
}

// The built-in type a data type node stands for, when it is one.
std::optional<ua::BuiltinType> BuiltinOf(const NodeId& dt) {
  // Only numeric ids of namespace 0 can name a built-in type; anything else gives nullopt, which
  // makes CheckWrite skip its type comparison.
  if (dt.ns != 0 || dt.type != ua::IdType::Numeric) return std::nullopt;
  // In namespace 0 the data type ids 1 to 21 equal the built-in type numbers, so Double, i=11,
  // casts directly. Structure, i=22, and abstract types such as Number, i=26, fall outside the
  // range.
  if (dt.numeric >= 1 && dt.numeric <= 21) return static_cast<ua::BuiltinType>(dt.numeric);
  // UtcTime is a subtype of DateTime with an id of its own, but its values travel as DateTime.
  if (dt.numeric == id::UtcTime) return ua::BuiltinType::DateTime;
  return std::nullopt;
}

}  // namespace

// The start time and build info must be set before BuildNamespaceZero, which copies both into the
// fixed values of the server status nodes. Namespace index 0 is the OPC UA namespace and index 1
// the application's own URI.
MemoryAddressSpace::MemoryAddressSpace(ServerIdentity identity) {
  namespaces_ = {"http://opcfoundation.org/UA/", identity.application_uri};
  start_time_ = ua::DateTime::Now();
  build_info_ = identity.build_info;
  BuildNamespaceZero(identity);
}

// Replaces a node that already has this id, along with its references, so AddObject and
// AddVariable reject known ids first. The caller holds the exclusive lock, except during
// construction.
MemoryAddressSpace::Node& MemoryAddressSpace::Add(Node n) {
  // The id is copied before the node is moved from, so the map key does not depend on the state of
  // n.
  NodeId key = n.id;
  return nodes_[key] = std::move(n);
}

// Stores a reference twice, forward at the source and inverse at the target, so that Browse and
// the supertype walk need only a node's own list. A half whose node is absent is silently dropped,
// so nodes must be added before they are linked. Repeated calls add repeated entries. The caller
// holds the exclusive lock, except during construction.
void MemoryAddressSpace::Link(const NodeId& source, const NodeId& type, const NodeId& target) {
  if (auto s = nodes_.find(source); s != nodes_.end()) s->second.refs.push_back({type, true, target});
  if (auto t = nodes_.find(target); t != nodes_.end()) t->second.refs.push_back({type, false, source});
}

// Runs from the constructor without taking the lock. Order matters throughout: each parent or
// supertype has to be added before the nodes below it, since Link would otherwise lose the inverse
// half that leads back up and the forward half that Browse follows down.
void MemoryAddressSpace::BuildNamespaceZero(const ServerIdentity& identity) {
  // The type definition is kept both as a field, which Browse copies into its results, and as a
  // HasTypeDefinition reference, which clients can follow. A parent of 0 means no parent, as for
  // Root.
  auto object = [&](uint32_t i, const char* name, uint32_t parent, uint32_t ref, uint32_t type) {
    Node n;
    n.id = NodeId(0, i);
    n.cls = ua::NodeClass::Object;
    n.browse_name = {0, name};
    n.display_name = ua::LocalizedText(name);
    n.type_definition = NodeId(0, type);
    Add(std::move(n));
    if (parent) Link(NodeId(0, parent), NodeId(0, ref), NodeId(0, i));
    Link(NodeId(0, i), NodeId(0, id::HasTypeDefinition), NodeId(0, type));
  };
  // A super of 0 marks the root of a type tree, such as References or BaseDataType. Otherwise the
  // HasSubtype link gives the new node the inverse reference that IsSubtypeLocked climbs.
  auto type = [&](uint32_t i, const char* name, ua::NodeClass cls, uint32_t super, bool abstract = false) {
    Node n;
    n.id = NodeId(0, i);
    n.cls = cls;
    n.browse_name = {0, name};
    n.display_name = ua::LocalizedText(name);
    n.is_abstract = abstract;
    Add(std::move(n));
    if (super) Link(NodeId(0, super), NodeId(0, id::HasSubtype), NodeId(0, i));
  };
  using NC = ua::NodeClass;
  // Types first, so that type definitions and references find their targets.
  type(id::References, "References", NC::ReferenceType, 0, true);
  // These links already use HasSubtype as their reference type although its own node is added a
  // few lines down; that works because Link looks up only the two ends, not the type.
  type(id::HierarchicalReferences, "HierarchicalReferences", NC::ReferenceType, id::References, true);
  type(id::NonHierarchicalReferences, "NonHierarchicalReferences", NC::ReferenceType, id::References, true);
  type(id::HasChild, "HasChild", NC::ReferenceType, id::HierarchicalReferences, true);
  type(id::Organizes, "Organizes", NC::ReferenceType, id::HierarchicalReferences);
  type(id::HasEventSource, "HasEventSource", NC::ReferenceType, id::HierarchicalReferences);
  type(id::HasNotifier, "HasNotifier", NC::ReferenceType, id::HasEventSource);
  type(id::Aggregates, "Aggregates", NC::ReferenceType, id::HasChild, true);
  type(id::HasSubtype, "HasSubtype", NC::ReferenceType, id::HasChild);
  type(id::HasComponent, "HasComponent", NC::ReferenceType, id::Aggregates);
  type(id::HasOrderedComponent, "HasOrderedComponent", NC::ReferenceType, id::HasComponent);
  type(id::HasProperty, "HasProperty", NC::ReferenceType, id::Aggregates);
  type(id::HasTypeDefinition, "HasTypeDefinition", NC::ReferenceType, id::NonHierarchicalReferences);
  type(id::HasModellingRule, "HasModellingRule", NC::ReferenceType, id::NonHierarchicalReferences);
  type(id::HasEncoding, "HasEncoding", NC::ReferenceType, id::NonHierarchicalReferences);
  type(id::GeneratesEvent, "GeneratesEvent", NC::ReferenceType, id::NonHierarchicalReferences);
  // Must follow the type calls above, since operator[] would create an empty node for an id not
  // yet present. Reference types outside this list keep a default inverse name.
  for (uint32_t r : {id::HierarchicalReferences, id::Organizes, id::HasChild, id::HasComponent, id::HasProperty,
                     id::Aggregates, id::HasSubtype, id::HasEventSource, id::HasNotifier, id::HasOrderedComponent})
    nodes_[NodeId(0, r)].inverse_name = ua::LocalizedText("InverseOf" + nodes_[NodeId(0, r)].browse_name.name);
  type(id::BaseObjectType, "BaseObjectType", NC::ObjectType, 0);
  type(id::FolderType, "FolderType", NC::ObjectType, id::BaseObjectType);
  type(id::ServerType, "ServerType", NC::ObjectType, id::BaseObjectType);
  type(id::BaseVariableType, "BaseVariableType", NC::VariableType, 0, true);
  type(id::BaseDataVariableType, "BaseDataVariableType", NC::VariableType, id::BaseVariableType);
  type(id::PropertyType, "PropertyType", NC::VariableType, id::BaseVariableType);
  type(id::ServerStatusType, "ServerStatusType", NC::VariableType, id::BaseDataVariableType);
  type(id::BuildInfoType, "BuildInfoType", NC::VariableType, id::BaseDataVariableType);
  // The data type tree matters beyond browsing: a variable's DataType attribute refers to these
  // ids, and clients climb from them to find the base type.
  type(id::BaseDataType, "BaseDataType", NC::DataType, 0, true);
  type(id::Number, "Number", NC::DataType, id::BaseDataType, true);
  type(id::Integer, "Integer", NC::DataType, id::Number, true);
  type(id::UInteger, "UInteger", NC::DataType, id::Number, true);
  type(id::Enumeration, "Enumeration", NC::DataType, id::BaseDataType, true);
  type(id::Structure, "Structure", NC::DataType, id::BaseDataType, true);
  type(id::Boolean, "Boolean", NC::DataType, id::BaseDataType);
  type(id::SByte, "SByte", NC::DataType, id::Integer);
  type(id::Byte, "Byte", NC::DataType, id::UInteger);
  type(id::Int16, "Int16", NC::DataType, id::Integer);
  type(id::UInt16, "UInt16", NC::DataType, id::UInteger);
  type(id::Int32, "Int32", NC::DataType, id::Integer);
  type(id::UInt32, "UInt32", NC::DataType, id::UInteger);
  type(id::Int64, "Int64", NC::DataType, id::Integer);
  type(id::UInt64, "UInt64", NC::DataType, id::UInteger);
  type(id::Float, "Float", NC::DataType, id::Number);
  type(id::Double, "Double", NC::DataType, id::Number);
  type(id::String, "String", NC::DataType, id::BaseDataType);
  type(id::DateTime, "DateTime", NC::DataType, id::BaseDataType);
  type(id::UtcTime, "UtcTime", NC::DataType, id::DateTime);
  type(id::Guid, "Guid", NC::DataType, id::BaseDataType);
  type(id::ByteString, "ByteString", NC::DataType, id::BaseDataType);
  type(id::LocalizedTextType, "LocalizedText", NC::DataType, id::BaseDataType);
  type(id::ServerState, "ServerState", NC::DataType, id::Enumeration);
  type(id::ServerStatusDataType, "ServerStatusDataType", NC::DataType, id::Structure);
  type(id::BuildInfo, "BuildInfo", NC::DataType, id::Structure);

  // The folders come after the types so that FolderType exists and receives its inverse
  // HasTypeDefinition references.
  object(id::RootFolder, "Root", 0, 0, id::FolderType);
  object(id::ObjectsFolder, "Objects", id::RootFolder, id::Organizes, id::FolderType);
  object(id::TypesFolder, "Types", id::RootFolder, id::Organizes, id::FolderType);
  object(id::ViewsFolder, "Views", id::RootFolder, id::Organizes, id::FolderType);
  object(id::ObjectTypesFolder, "ObjectTypes", id::TypesFolder, id::Organizes, id::FolderType);
  object(id::VariableTypesFolder, "VariableTypes", id::TypesFolder, id::Organizes, id::FolderType);
  object(id::DataTypesFolder, "DataTypes", id::TypesFolder, id::Organizes, id::FolderType);
  object(id::ReferenceTypesFolder, "ReferenceTypes", id::TypesFolder, id::Organizes, id::FolderType);
  // Only the root of each type tree is put in its folder; the other types are reached from there
  // through HasSubtype references.
  Link(NodeId(0, id::ObjectTypesFolder), NodeId(0, id::Organizes), NodeId(0, id::BaseObjectType));
  Link(NodeId(0, id::VariableTypesFolder), NodeId(0, id::Organizes), NodeId(0, id::BaseVariableType));
  Link(NodeId(0, id::DataTypesFolder), NodeId(0, id::Organizes), NodeId(0, id::BaseDataType));
  Link(NodeId(0, id::ReferenceTypesFolder), NodeId(0, id::Organizes), NodeId(0, id::References));
  object(id::Server, "Server", id::ObjectsFolder, id::Organizes, id::ServerType);
  // Bit 0 of EventNotifier tells clients that they can subscribe to events on this object.
  nodes_[NodeId(0, id::Server)].event_notifier = 1;

  // A rank of -1 means scalar and 1 a one-dimensional array. Unlike the object helper, this one
  // links the parent unconditionally, so the parent has to be a real node added earlier.
  auto variable = [&](uint32_t i, const char* name, uint32_t parent, uint32_t ref, uint32_t dt, ValueSource src,
                      int32_t rank = -1, uint32_t td = id::BaseDataVariableType) {
    Node n;
    n.id = NodeId(0, i);
    n.cls = ua::NodeClass::Variable;
    n.browse_name = {0, name};
    n.display_name = ua::LocalizedText(name);
    n.data_type = NodeId(0, dt);
    n.value_rank = rank;
    n.source = std::move(src);
    n.type_definition = NodeId(0, td);
    Add(std::move(n));
    Link(NodeId(0, parent), NodeId(0, ref), NodeId(0, i));
    Link(NodeId(0, i), NodeId(0, id::HasTypeDefinition), NodeId(0, td));
  };
  // Wraps a constant as a value function. The variant is captured by copy, so later changes to the
  // member it came from do not show through.
  auto fixed = [](ua::Variant v) -> ValueSource {
    return [v]() -> std::optional<ua::DataValue> { return Of(v); };
  };
  // Builds a new structure on each call so that the current time is that of the read. It captures
  // this, and the copy stored in the ServerStatus node ties that node to this object's address.
  auto status = [this]() {
    ua::ServerStatusDataType s;
    s.start_time = start_time_;
    s.current_time = ua::DateTime::Now();
    s.build_info = build_info_;
    return s;
  };
  variable(id::ServerArray, "ServerArray", id::Server, id::HasProperty, id::String,
           fixed(ua::Variant::Array(std::vector<std::string>{identity.application_uri})), 1, id::PropertyType);
  // Reads the live list rather than a snapshot, so namespaces registered later by AddNamespace
  // appear. It takes the shared lock itself and so must not be called while mu_ is held.
  variable(id::NamespaceArray, "NamespaceArray", id::Server, id::HasProperty, id::String,
           [this]() -> std::optional<ua::DataValue> {
             std::shared_lock l(mu_);  // runs outside Read's lock
             return Of(ua::Variant::Array(namespaces_));
           },
           1, id::PropertyType);
  // 255 is the top of the Byte range, which in OPC UA reports the server as fully able to serve.
  variable(id::ServiceLevel, "ServiceLevel", id::Server, id::HasProperty, id::Byte, fixed(ua::Variant(uint8_t{255})), -1,
           id::PropertyType);
  // The same status is offered twice: as one packed structure here, and field by field in the
  // child variables below.
  variable(id::ServerStatus, "ServerStatus", id::Server, id::HasComponent, id::ServerStatusDataType,
           [status]() -> std::optional<ua::DataValue> { return Of(ua::Variant(ua::Pack(status()))); }, -1,
           id::ServerStatusType);
  variable(id::StartTime, "StartTime", id::ServerStatus, id::HasComponent, id::UtcTime, fixed(ua::Variant(start_time_)));
  variable(id::CurrentTime, "CurrentTime", id::ServerStatus, id::HasComponent, id::UtcTime,
           []() -> std::optional<ua::DataValue> { return Of(ua::Variant(ua::DateTime::Now())); });
  // ServerState is an enumeration, which OPC UA carries as Int32; 0 is Running.
  variable(id::State, "State", id::ServerStatus, id::HasComponent, id::ServerState, fixed(ua::Variant(int32_t{0})));
  // The BuildInfo node comes before its members because they are linked to it as their parent.
  variable(id::BuildInfoNode, "BuildInfo", id::ServerStatus, id::HasComponent, id::BuildInfo,
           fixed(ua::Variant(ua::Pack(build_info_))), -1, id::BuildInfoType);
  variable(id::ProductUri, "ProductUri", id::BuildInfoNode, id::HasComponent, id::String,
           fixed(ua::Variant(build_info_.product_uri)));
  variable(id::ManufacturerName, "ManufacturerName", id::BuildInfoNode, id::HasComponent, id::String,
           fixed(ua::Variant(build_info_.manufacturer_name)));
  variable(id::ProductName, "ProductName", id::BuildInfoNode, id::HasComponent, id::String,
           fixed(ua::Variant(build_info_.product_name)));
  variable(id::SoftwareVersion, "SoftwareVersion", id::BuildInfoNode, id::HasComponent, id::String,
           fixed(ua::Variant(build_info_.software_version)));
  variable(id::BuildNumber, "BuildNumber", id::BuildInfoNode, id::HasComponent, id::String,
           fixed(ua::Variant(build_info_.build_number)));
  variable(id::BuildDate, "BuildDate", id::BuildInfoNode, id::HasComponent, id::UtcTime,
           fixed(ua::Variant(build_info_.build_date)));
  variable(id::SecondsTillShutdown, "SecondsTillShutdown", id::ServerStatus, id::HasComponent, id::UInt32,
           fixed(ua::Variant(uint32_t{0})));
  variable(id::ShutdownReason, "ShutdownReason", id::ServerStatus, id::HasComponent, id::LocalizedTextType,
           fixed(ua::Variant(ua::LocalizedText())));
}

// Climbs from type towards the root through inverse HasSubtype references; a type counts as a
// subtype of itself. HasComponent against HierarchicalReferences passes Aggregates and HasChild
// and matches on the fourth comparison. The caller must hold mu_, shared or exclusive, which lets
// Browse use it under its own lock.
bool MemoryAddressSpace::IsSubtypeLocked(const NodeId& type, const NodeId& base) const {
  NodeId cur = type;
  // The limit ends the walk even if AddReference has created a cycle of HasSubtype links; a base
  // not met within 32 comparisons gives false.
  for (int depth = 0; depth < 32; ++depth) {
    if (cur == base) return true;
    auto it = nodes_.find(cur);
    if (it == nodes_.end()) return false;
    const NodeId* super = nullptr;
    // The loop does not stop at the first match, so with several supertypes the one linked last is
    // followed.
    for (const auto& r : it->second.refs)
      if (!r.forward && r.type == NodeId(0, id::HasSubtype)) super = &r.target;
    if (!super) return false;
    cur = *super;
  }
  return false;
}

bool MemoryAddressSpace::IsSubtype(const NodeId& type, const NodeId& base) {
  std::shared_lock l(mu_);
  return IsSubtypeLocked(type, base);
}

bool MemoryAddressSpace::Exists(const NodeId& n) {
  std::shared_lock l(mu_);
  return nodes_.count(n) != 0;
}

std::vector<std::string> MemoryAddressSpace::Namespaces() {
  std::shared_lock l(mu_);
  return namespaces_;
}

// Registering a known URI returns its existing index, so calls can be repeated. New URIs are
// appended and nothing is reordered, because node ids carry these indexes: the first URI beyond
// the two built-in ones gets 2.
uint16_t MemoryAddressSpace::AddNamespace(const std::string& uri) {
  std::unique_lock l(mu_);
  for (size_t i = 0; i < namespaces_.size(); ++i)
    if (namespaces_[i] == uri) return static_cast<uint16_t>(i);
  namespaces_.push_back(uri);
  return static_cast<uint16_t>(namespaces_.size() - 1);
}

// Both checks come before any change, so a failure leaves the address space untouched. The
// exclusive lock spans the checks and the insertion, so two callers cannot both add the same id.
Result<> MemoryAddressSpace::AddObject(const ObjectSpec& o) {
  std::unique_lock l(mu_);
  if (nodes_.count(o.id)) return Fail("node exists: " + o.id.ToString());
  if (!nodes_.count(o.parent)) return Fail("parent node unknown: " + o.parent.ToString());
  Node n;
  n.id = o.id;
  n.cls = ua::NodeClass::Object;
  n.browse_name = o.browse_name;
  n.display_name = o.display_name;
  n.description = o.description;
  n.type_definition = o.type_definition;
  Add(std::move(n));
  Link(o.parent, o.reference, o.id);
  // The type definition is not checked. If its node is unknown, the object still holds the forward
  // reference, but Browse leaves it out because the target cannot be found.
  Link(o.id, NodeId(0, id::HasTypeDefinition), o.type_definition);
  return {};
}

// Takes the spec by value so that the value function and the initial value can be moved into the
// node. If both are given, Read uses the function and ignores the stored value until a write or
// SetValue clears the function.
Result<> MemoryAddressSpace::AddVariable(VariableSpec v) {
  std::unique_lock l(mu_);
  if (nodes_.count(v.id)) return Fail("node exists: " + v.id.ToString());
  if (!nodes_.count(v.parent)) return Fail("parent node unknown: " + v.parent.ToString());
  Node n;
  n.id = v.id;
  n.cls = ua::NodeClass::Variable;
  n.browse_name = v.browse_name;
  n.display_name = v.display_name;
  n.description = v.description;
  n.data_type = v.data_type;
  n.value_rank = v.value_rank;
  n.access_level = v.access_level;
  n.minimum_sampling_interval = v.minimum_sampling_interval;
  n.type_definition = v.type_definition;
  n.source = std::move(v.source);
  n.value = std::move(v.value);
  Add(std::move(n));
  Link(v.parent, v.reference, v.id);
  Link(v.id, NodeId(0, id::HasTypeDefinition), v.type_definition);
  return {};
}

// Requires both ends to exist, which ensures that Link stores both halves. The reference type
// itself is not checked.
Result<> MemoryAddressSpace::AddReference(const NodeId& source, const NodeId& type, const NodeId& target) {
  std::unique_lock l(mu_);
  if (!nodes_.count(source) || !nodes_.count(target)) return Fail("reference between unknown nodes");
  Link(source, type, target);
  return {};
}

// Meant for the server side: it skips the access level and type checks of CheckWrite and does not
// call the write handler.
Result<> MemoryAddressSpace::SetValue(const NodeId& n, ua::DataValue v) {
  std::unique_lock l(mu_);
  auto it = nodes_.find(n);
  if (it == nodes_.end() || it->second.cls != ua::NodeClass::Variable) return Fail("no variable " + n.ToString());
  // Dropping the value function is what makes the new value visible, since Read prefers a function
  // whenever one is set.
  it->second.source = nullptr;
  it->second.value = std::move(v);
  return {};
}

// Stores a batch under one lock, so a reader sees either none or all of it. Returns the positions
// that name no variable, in ascending order: if only the second of three is unknown, the result is
// {1} and the other two are stored. Stored values are moved out of the caller's vector, while
// missing entries stay intact. With a repeated id the last entry wins.
std::vector<size_t> MemoryAddressSpace::SetValues(std::vector<std::pair<NodeId, ua::DataValue>>& values) {
  std::vector<size_t> missing;
  std::unique_lock l(mu_);
  for (size_t i = 0; i < values.size(); ++i) {
    auto it = nodes_.find(values[i].first);
    if (it == nodes_.end() || it->second.cls != ua::NodeClass::Variable) {
      missing.push_back(i);
      continue;
    }
    it->second.source = nullptr;
    it->second.value = std::move(values[i].second);
  }
  return missing;
}

// Affects later writes only: a Write that has already copied the previous handler still calls that
// one.
void MemoryAddressSpace::SetWriteHandler(WriteHandler h) {
  std::unique_lock l(mu_);
  on_write_ = std::move(h);
}

// A non-empty router changes WriteAsync from storing values to forwarding them; an empty one
// restores the local path. Write does not consult it.
void MemoryAddressSpace::SetWriteRouter(WriteRouter r) {
  std::unique_lock l(mu_);
  router_ = std::move(r);
}

// Answers every attribute but Value directly under the shared lock. For Value it copies the
// function and the stored value, leaves the locked block and then decides between them. An
// attribute that does not apply to the node's class gives BadAttributeIdInvalid, just like an
// unknown attribute number.
ua::DataValue MemoryAddressSpace::Read(const ua::ReadValueId& r) {
  using A = ua::AttributeId;
  ValueSource source;
  ua::DataValue fixed_value;
  {
    std::shared_lock l(mu_);
    auto it = nodes_.find(r.node_id);
    if (it == nodes_.end()) return Bad(st::BadNodeIdUnknown);
    const Node& n = it->second;
    bool var = n.cls == ua::NodeClass::Variable;
    bool is_type = n.cls == ua::NodeClass::ObjectType || n.cls == ua::NodeClass::VariableType ||
                   n.cls == ua::NodeClass::DataType || n.cls == ua::NodeClass::ReferenceType;
    switch (static_cast<A>(r.attribute_id)) {
      case A::NodeId: return Of(ua::Variant(n.id));
      case A::NodeClass: return Of(ua::Variant(static_cast<int32_t>(n.cls)));
      case A::BrowseName: return Of(ua::Variant(n.browse_name));
      case A::DisplayName: return Of(ua::Variant(n.display_name));
      case A::Description: return Of(ua::Variant(n.description));
      // Zero means that no attribute is open to writing through the mask, in line with CheckWrite,
      // which accepts only Value.
      case A::WriteMask:
      case A::UserWriteMask: return Of(ua::Variant(uint32_t{0}));
      case A::IsAbstract:
        if (!is_type) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.is_abstract));
      case A::Symmetric:
        if (n.cls != ua::NodeClass::ReferenceType) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.symmetric));
      case A::InverseName:
        if (n.cls != ua::NodeClass::ReferenceType) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.inverse_name));
      case A::EventNotifier:
        if (n.cls != ua::NodeClass::Object) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.event_notifier));
      case A::DataType:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.data_type));
      case A::ValueRank:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.value_rank));
      // An empty array states no fixed dimensions, whatever the value rank.
      case A::ArrayDimensions:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant::Array(std::vector<uint32_t>{}));
      case A::AccessLevel:
      case A::UserAccessLevel:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.access_level));
      case A::MinimumSamplingInterval:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(n.minimum_sampling_interval));
      case A::Historizing:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        return Of(ua::Variant(false));
      case A::Value:
        if (!var) return Bad(st::BadAttributeIdInvalid);
        // The checks run from node to request: class first, then read access, then the index
        // range. Partial array reads are not supported, so a non-empty range is refused instead of
        // returning the whole array.
        if (!(n.access_level & kAccessRead)) return Bad(st::BadNotReadable);
        if (!r.index_range.empty()) return Bad(st::BadIndexRangeInvalid);
        // Both are copied because the node may be changed by another thread once the lock is gone.
        source = n.source;
        fixed_value = n.value;
        break;
      default: return Bad(st::BadAttributeIdInvalid);
    }
  }
  // The value function runs outside our lock: it may take locks of its own.
  if (!source) return fixed_value;
  auto v = source();
  // An empty result means the function could produce no data value at all; a DataValue carrying a
  // bad status of its own is passed on unchanged.
  if (!v) return Bad(st::BadInternalError);
  return std::move(*v);
}

// Decides whether a write is acceptable without changing anything, so Write can call it under the
// exclusive lock and WriteAsync under the shared one. It takes no lock itself; the caller must
// hold mu_. The first failed check determines the status.
ua::StatusCode MemoryAddressSpace::CheckWrite(const ua::WriteValue& w) const {
  auto it = nodes_.find(w.node_id);
  if (it == nodes_.end()) return st::BadNodeIdUnknown;
  const Node& n = it->second;
  if (w.attribute_id != static_cast<uint32_t>(ua::AttributeId::Value)) {
    // Attribute ids 1 to 22 exist but cannot be written here, while others are not attributes at
    // all: 4 gives BadNotWritable, 40 gives BadAttributeIdInvalid.
    return w.attribute_id >= 1 && w.attribute_id <= 22 ? st::BadNotWritable : st::BadAttributeIdInvalid;
  }
  if (n.cls != ua::NodeClass::Variable || !(n.access_level & kAccessWrite)) return st::BadNotWritable;
  if (!w.index_range.empty()) return st::BadIndexRangeInvalid;
  // A write carrying only a status or timestamps is refused; this test also has to precede the
  // dereference below.
  if (!w.value.value) return st::BadTypeMismatch;
  const ua::Variant& v = *w.value.value;
  // The type must match exactly, with no numeric conversion: an Int32 written to a Double variable
  // is a mismatch. Data types without a built-in counterpart, such as enumerations, structures or
  // Number, are not compared.
  if (auto bt = BuiltinOf(n.data_type)) {
    if (v.IsNull() || v.Type() != *bt) return st::BadTypeMismatch;
  }
  // Rank -1 demands a scalar and ranks of 1 or more demand an array; -2 and -3 accept both. The
  // number of dimensions is not compared.
  if ((n.value_rank == -1 && v.is_array) || (n.value_rank >= 1 && !v.is_array)) return st::BadTypeMismatch;
  return st::Good;
}

// Checks and stores under one exclusive lock, so the node cannot change between the two steps and
// the second find is sure to succeed.
ua::StatusCode MemoryAddressSpace::Write(const ua::WriteValue& w) {
  WriteHandler handler;
  {
    std::unique_lock l(mu_);
    if (auto code = CheckWrite(w); !code.IsGood()) return code;
    Node& n = nodes_.find(w.node_id)->second;
    // A client write ends the value function for good; from here on Read returns the stored value.
    n.source = nullptr;
    n.value = w.value;
    n.value.status = w.value.status;
    // Only the stored copy gets the current time when the client sent no source timestamp; the
    // handler below receives the value as it was sent.
    if (!n.value.source_timestamp) n.value.source_timestamp = ua::DateTime::Now();
    handler = on_write_;
  }
  // Called after the lock is released so that the handler can use this class without blocking on
  // mu_. The value is already stored, and the handler has no way to reject it.
  if (handler) handler(w.node_id, w.value);
  return st::Good;
}

// With a router set, the write is only checked here and then handed over: the node keeps its old
// value, the write handler is not called, and the router takes over the duty to complete. Without
// a router, or when the check fails, done is called on the calling thread before this returns.
void MemoryAddressSpace::WriteAsync(const ua::WriteValue& w, WriteCompletion done) {
  WriteRouter router;
  ua::StatusCode code;
  {
    std::shared_lock l(mu_);
    router = router_;
    // A shared lock is enough because the check only reads, and the completion and router calls
    // below run with no lock held.
    if (router) code = CheckWrite(w);
  }
  if (!router) return done(Write(w));
  if (!code.IsGood()) return done(code);
  router(w.node_id, w.value, std::move(done));
}

// Lists a node's references that pass the direction, reference type and node class filters.
// Results are appended to out without clearing it, and the error returns come before the first
// append. The shared lock is held throughout, hence the use of IsSubtypeLocked instead of
// IsSubtype, which would lock again.
ua::StatusCode MemoryAddressSpace::Browse(const ua::BrowseDescription& d, std::vector<ua::ReferenceDescription>& out) {
  std::shared_lock l(mu_);
  auto it = nodes_.find(d.node_id);
  if (it == nodes_.end()) return st::BadNodeIdUnknown;
  if (d.browse_direction == ua::BrowseDirection::Invalid || static_cast<int32_t>(d.browse_direction) < 0 ||
      static_cast<int32_t>(d.browse_direction) > 2)
    return st::BadBrowseDirectionInvalid;
  // A null reference type means no filter. Any other must name an existing ReferenceType node, so
  // a wrong id is reported instead of giving an empty list.
  bool any_type = d.reference_type_id.IsNull();
  if (!any_type) {
    auto rt = nodes_.find(d.reference_type_id);
    if (rt == nodes_.end() || rt->second.cls != ua::NodeClass::ReferenceType) return st::BadReferenceTypeIdInvalid;
  }
  for (const auto& r : it->second.refs) {
    // Both kinds sit in the same list, so a direction is just a filter; Both skips neither test's
    // references.
    if (d.browse_direction == ua::BrowseDirection::Forward && !r.forward) continue;
    if (d.browse_direction == ua::BrowseDirection::Inverse && r.forward) continue;
    // With subtypes included, asking for HierarchicalReferences also returns Organizes and
    // HasComponent references; without them only the exact type matches.
    if (!any_type && !(d.include_subtypes ? IsSubtypeLocked(r.type, d.reference_type_id) : r.type == d.reference_type_id))
      continue;
    auto t = nodes_.find(r.target);
    // A reference may point to a node that was never added, such as an unknown type definition; it
    // is skipped because there is nothing to describe.
    if (t == nodes_.end()) continue;
    const Node& target = t->second;
    // Node class values are single bits, so a mask of 3 keeps objects (1) and variables (2); 0
    // means no filter.
    if (d.node_class_mask && !(d.node_class_mask & static_cast<uint32_t>(target.cls))) continue;
    ua::ReferenceDescription rd;
    uint32_t m = d.result_mask;
    // The mask selects which fields are filled: 1 reference type, 4 node class, 8 browse name, 16
    // display name, 32 type definition. The direction flag and the target id are filled
    // regardless, so bit 2 is not tested.
    if (m & 1) rd.reference_type_id = r.type;
    rd.is_forward = r.forward;
    rd.node_id = ua::ExpandedNodeId(target.id);
    if (m & 8) rd.browse_name = target.browse_name;
    if (m & 16) rd.display_name = target.display_name;
    if (m & 4) rd.node_class = target.cls;
    // Only objects and variables have a type definition; for other classes the field stays at its
    // default even when requested.
    if ((m & 32) && (target.cls == ua::NodeClass::Object || target.cls == ua::NodeClass::Variable))
      rd.type_definition = ua::ExpandedNodeId(target.type_definition);
    out.push_back(std::move(rd));
  }
  return st::Good;
}

}  // namespace corvane::opcua::server
