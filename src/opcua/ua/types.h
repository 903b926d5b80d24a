// OPC UA built-in types (Part 6 binary data model): node ids, names, texts, variants, data values.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace corvane::opcua::ua {

// Distinct string types, so that overloads and variants can tell them apart.
struct ByteString : std::string {
  using std::string::string;
  ByteString() = default;
  // Base-class copy and move constructors are not inherited, so building from a std::string needs
  // its own constructor; explicit keeps a plain string from turning into bytes unnoticed.
  explicit ByteString(std::string s) : std::string(std::move(s)) {}
  explicit ByteString(std::string_view s) : std::string(s) {}
};
struct XmlElement : std::string {
  using std::string::string;
  XmlElement() = default;
  explicit XmlElement(std::string s) : std::string(std::move(s)) {}
};

// 100-nanosecond ticks since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;
  // Ticks between 1601 and 1970: 11,644,473,600 seconds at 10,000,000 ticks each.
  static constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  static DateTime Now();
  static DateTime FromSys(std::chrono::system_clock::time_point tp);
  static DateTime FromUnixMilli(int64_t ms) { return DateTime{ms * 10000 + kUnixEpochTicks}; }
  std::chrono::system_clock::time_point Sys() const;
  // Integer division rounds toward zero, so the part below a millisecond is lost and a time one
  // tick before 1970 gives 0, not -1.
  int64_t UnixMilli() const { return (ticks - kUnixEpochTicks) / 10000; }
  bool IsNull() const { return ticks == 0; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// The top two bits hold the severity: 00 good, 01 uncertain, 1x bad. The tests mask just those
// bits, so 0x002D0000 counts as good and 0x80340000 as bad, whatever the lower bits hold.
struct StatusCode {
  uint32_t code = 0;
  constexpr StatusCode() = default;
  constexpr StatusCode(uint32_t c) : code(c) {}  // NOLINT: status codes are written as numbers
  constexpr bool IsGood() const { return (code & 0xC0000000u) == 0; }
  constexpr bool IsUncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
  constexpr bool IsBad() const { return (code & 0x80000000u) != 0; }
  // The symbolic name ("BadNodeIdUnknown"), or "0x%08X" when the code is not known.
  std::string Name() const;
  // Compares the full 32 bits, unlike the tests above: a good code with extra bits set is not
  // equal to status::Good. Use IsGood() to ask whether something succeeded.
  friend constexpr bool operator==(StatusCode a, StatusCode b) { return a.code == b.code; }
};
// The symbolic name of a code, or empty when the code is not known (info bits are ignored).
std::string_view StatusName(uint32_t code);
std::optional<uint32_t> StatusFromName(std::string_view name);

// Guids order by their fields from data1 to data4 as numbers, which agrees with the order of the
// printed text.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  std::string ToString() const;  // "72962B91-FA75-4AE6-8D28-B404DC7DAF63"
  static Result<Guid> Parse(std::string_view text);
  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// NodeIdHash packs this value into two bits, so a fifth type would need a wider factor there as
// well as new cases in the switches over IdType.
enum class IdType : uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };

// A tagged record: type says which of numeric, text or guid is the identifier, and comparison,
// hash and printing ignore the other two. Changing type means setting the matching member too; the
// factory functions do both.
struct NodeId {
  uint16_t ns = 0;
  IdType type = IdType::Numeric;
  uint32_t numeric = 0;
  std::string text;  // string identifier, or the bytes of an opaque one
  Guid guid;

  NodeId() = default;
  NodeId(uint16_t n, uint32_t id) : ns(n), numeric(id) {}
  static NodeId Numeric(uint16_t ns, uint32_t id) { return NodeId(ns, id); }
  static NodeId String(uint16_t ns, std::string s);
  static NodeId FromGuid(uint16_t ns, const Guid& g);
  static NodeId Opaque(uint16_t ns, std::string bytes);
  bool IsNull() const;
  // Text forms "i=2258", "ns=2;s=x", "ns=1;g=<guid>", "ns=1;b=<base64>"; "ns=0;" is accepted and dropped.
  static Result<NodeId> Parse(std::string_view text);
  std::string ToString() const;  // canonical: no "ns=0;"
  friend bool operator==(const NodeId& a, const NodeId& b);
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b);
};

struct NodeIdHash {
  size_t operator()(const NodeId& n) const;
};

// A node id that may point to another server or name its namespace by URI. The defaulted equality
// compares the parts as they stand, so one node written with a URI and again with an index gives
// two unequal values.
struct ExpandedNodeId {
  NodeId node;
  std::string namespace_uri;
  uint32_t server_index = 0;
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId n) : node(std::move(n)) {}  // NOLINT: local ids convert
  bool IsLocal() const { return namespace_uri.empty() && server_index == 0; }
  // "svr=1;nsu=urn:x;s=a" forms as well as the plain node id forms.
  static Result<ExpandedNodeId> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  std::string ToString() const;  // "2:name", or "name" in namespace 0
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
  LocalizedText() = default;
  LocalizedText(std::string t) : text(std::move(t)) {}  // NOLINT: plain texts convert
  LocalizedText(std::string l, std::string t) : locale(std::move(l)), text(std::move(t)) {}
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// A structure as it travels: its binary encoding id and the still-encoded body.
struct ExtensionObject {
  enum class Encoding : uint8_t { None = 0, Binary = 1, Xml = 2 };
  NodeId type_id;
  Encoding encoding = Encoding::None;
  std::string body;
  // Both conditions are needed: an object with a type id but no body encoding still carries
  // information and is not empty.
  bool IsEmpty() const { return encoding == Encoding::None && type_id.IsNull(); }
  friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

// Scalar below names these types before they are defined; Box makes that possible because it holds
// only a pointer to them.
struct DiagnosticInfo;
struct DataValue;
struct Variant;

// Copyable box for the recursive members (a variant holding a data value, inner diagnostics).
template <typename T>
class Box {
 public:
  // Creates a T at once, so a box holds a value from the start. This ends for the recursive types
  // because their defaults contain no further box.
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  // Moving takes the pointer and leaves the source null. Until it is assigned again, a moved-from
  // box must not be dereferenced, copied or compared.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Built-in type ids; the index of a Scalar alternative is its built-in type id.
enum class BuiltinType : uint8_t {
  // Variant casts Scalar indexes straight to these values, so the Scalar list and the name table
  // in BuiltinTypeName must keep the same order. Adding a type in the middle would shift those
  // after it.
  Null = 0, Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7, Int64 = 8,
  UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13, Guid = 14, ByteString = 15,
  XmlElement = 16, NodeId = 17, ExpandedNodeId = 18, StatusCode = 19, QualifiedName = 20,
  LocalizedText = 21, ExtensionObject = 22, DataValue = 23, Variant = 24, DiagnosticInfo = 25,
};
std::string_view BuiltinTypeName(BuiltinType t);

using Scalar = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                            uint64_t, float, double, std::string, DateTime, Guid, ByteString, XmlElement, NodeId,
                            ExpandedNodeId, StatusCode, QualifiedName, LocalizedText, ExtensionObject, Box<DataValue>,
                            Box<Variant>, Box<DiagnosticInfo>>;

template <typename T, typename V>
struct IsAlternative;
template <typename T, typename... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
// Keeps the converting constructor of Variant from taking types that Scalar does not list. A
// string_view is refused, for instance, and a nested Variant has to come as Box<Variant>.
template <typename T>
concept ScalarType = IsAlternative<std::decay_t<T>, Scalar>::value;

struct Variant {
  // A scalar (is_array false) or a one-type array with optional dimensions.
  Scalar value;
  bool is_array = false;
  // Kept apart from the elements so that an empty array still knows its type.
  BuiltinType array_type = BuiltinType::Null;
  std::vector<Scalar> array;
  // Array() leaves this empty, so a caller with a multi-dimensional array sets it afterwards.
  std::vector<int32_t> dimensions;

  Variant() = default;
  template <ScalarType T>
  Variant(T v) : value(std::move(v)) {}  // NOLINT: values convert
  // const char* is no Scalar alternative, so literals need this constructor. The pointer must not
  // be null, since a std::string is built from it.
  Variant(const char* s) : value(std::string(s)) {}  // NOLINT
  template <typename T>
  static Variant Array(const std::vector<T>& items) {
    Variant v;
    v.is_array = true;
    // The type id is found by putting a default T in a Scalar and reading its index, so T must be
    // default constructible. For int32_t the index is 6, BuiltinType::Int32, even when items is
    // empty.
    v.array_type = static_cast<BuiltinType>(Scalar(T{}).index());
    v.array.reserve(items.size());
    for (const auto& i : items) v.array.emplace_back(i);
    return v;
  }
  BuiltinType Type() const { return is_array ? array_type : static_cast<BuiltinType>(value.index()); }
  // An array is not null, even with no elements.
  bool IsNull() const { return !is_array && value.index() == 0; }
  // The type must match exactly: Get<int64_t>() on a value holding int32_t gives nullptr, as does
  // a call on an array. The pointer refers into this object and is good only until value changes.
  template <typename T>
  const T* Get() const { return is_array ? nullptr : std::get_if<T>(&value); }
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct DataValue {
  // No value at all and a present but null Variant are separate states and compare unequal.
  std::optional<Variant> value;
  StatusCode status;
  // An absent timestamp differs from one with zero ticks. The picosecond fields have no such
  // state; 0 is their default.
  std::optional<DateTime> source_timestamp;
  uint16_t source_picoseconds = 0;
  std::optional<DateTime> server_timestamp;
  uint16_t server_picoseconds = 0;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DiagnosticInfo {
  std::optional<int32_t> symbolic_id, namespace_uri, localized_text, locale;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status;
  // The type cannot contain itself directly, so the nested one sits in a Box; an empty optional
  // ends the chain.
  std::optional<Box<DiagnosticInfo>> inner;
  friend bool operator==(const DiagnosticInfo&, const DiagnosticInfo&) = default;
};

// Attribute ids (Part 6 A.1).
enum class AttributeId : uint32_t {
  NodeId = 1, NodeClass = 2, BrowseName = 3, DisplayName = 4, Description = 5, WriteMask = 6,
  UserWriteMask = 7, IsAbstract = 8, Symmetric = 9, InverseName = 10, ContainsNoLoops = 11,
  EventNotifier = 12, Value = 13, DataType = 14, ValueRank = 15, ArrayDimensions = 16, AccessLevel = 17,
  UserAccessLevel = 18, MinimumSamplingInterval = 19, Historizing = 20, Executable = 21, UserExecutable = 22,
};

// Each class has its own bit, so the numbers can be combined in one mask: Object and Variable
// together are 1 | 2 = 3.
enum class NodeClass : int32_t {
  Unspecified = 0, Object = 1, Variable = 2, Method = 4, ObjectType = 8, VariableType = 16,
  ReferenceType = 32, DataType = 64, View = 128,
};

// Well-known numeric ids of namespace 0.
namespace id {
// From Boolean to Structure the ids equal the BuiltinType values, with Structure = 22 matching
// ExtensionObject. Several names repeat those of types in the enclosing namespace, so write them
// with id:: rather than import them.
inline constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6, UInt32 = 7,
                          Int64 = 8, UInt64 = 9, Float = 10, Double = 11, String = 12, DateTime = 13,
                          Guid = 14, ByteString = 15, XmlElement = 16, NodeIdType = 17, StatusCodeType = 19,
                          QualifiedNameType = 20, LocalizedTextType = 21, Structure = 22, BaseDataType = 24,
                          Number = 26, Integer = 27, UInteger = 28, Enumeration = 29, UtcTime = 294;
inline constexpr uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33,
                          HasChild = 34, Organizes = 35, HasEventSource = 36, HasModellingRule = 37,
                          HasEncoding = 38, HasDescription = 39, HasTypeDefinition = 40, GeneratesEvent = 41,
                          Aggregates = 44, HasSubtype = 45, HasProperty = 46, HasComponent = 47,
                          HasNotifier = 48, HasOrderedComponent = 49;
inline constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                          BaseDataVariableType = 63, PropertyType = 68, ServerType = 2004,
                          ServerStatusType = 2138, BuildInfoType = 3051, ServerStatusDataType = 862,
                          BuildInfo = 338, ServerState = 852;
// These are nodes of the address space, not types. BuildInfoNode = 2260 is the variable, while
// BuildInfo = 338 above is its data type; State and ServerState pair up the same way.
inline constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                          ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                          ReferenceTypesFolder = 91, Server = 2253, ServerArray = 2254,
                          NamespaceArray = 2255, ServerStatus = 2256, StartTime = 2257, CurrentTime = 2258,
                          State = 2259, BuildInfoNode = 2260, ProductName = 2261, ProductUri = 2262,
                          ManufacturerName = 2263, SoftwareVersion = 2264, BuildNumber = 2265, BuildDate = 2266,
                          ServiceLevel = 2267, SecondsTillShutdown = 2992, ShutdownReason = 2993;
}  // namespace id

namespace status {
// In each constant the low 16 bits are zero; a received code may carry info bits there. Compare
// such a code after masking with 0xFFFF0000, or by severity through StatusCode.
inline constexpr uint32_t Good = 0x00000000, Uncertain = 0x40000000, Bad = 0x80000000,
    BadUnexpectedError = 0x80010000, BadInternalError = 0x80020000, BadOutOfMemory = 0x80030000,
    BadResourceUnavailable = 0x80040000, BadCommunicationError = 0x80050000, BadEncodingError = 0x80060000,
    BadDecodingError = 0x80070000, BadEncodingLimitsExceeded = 0x80080000, BadUnknownResponse = 0x80090000,
    BadTimeout = 0x800A0000, BadServiceUnsupported = 0x800B0000, BadShutdown = 0x800C0000,
    BadServerNotConnected = 0x800D0000, BadNothingToDo = 0x800F0000, BadTooManyOperations = 0x80100000,
    BadCertificateInvalid = 0x80120000, BadSecurityChecksFailed = 0x80130000,
    BadCertificateTimeInvalid = 0x80140000, BadCertificateUriInvalid = 0x80170000,
    BadCertificateUntrusted = 0x801A0000, BadUserAccessDenied = 0x801F0000,
    BadIdentityTokenInvalid = 0x80200000, BadIdentityTokenRejected = 0x80210000,
    BadSecureChannelIdInvalid = 0x80220000, BadNonceInvalid = 0x80240000, BadSessionIdInvalid = 0x80250000,
    BadSessionClosed = 0x80260000, BadSessionNotActivated = 0x80270000,
    BadSubscriptionIdInvalid = 0x80280000, BadRequestHeaderInvalid = 0x802A0000,
    BadTimestampsToReturnInvalid = 0x802B0000, BadNoCommunication = 0x80310000,
    BadWaitingForInitialData = 0x80320000,
    BadNodeIdInvalid = 0x80330000, BadNodeIdUnknown = 0x80340000, BadAttributeIdInvalid = 0x80350000,
    BadIndexRangeInvalid = 0x80360000, BadIndexRangeNoData = 0x80370000,
    BadDataEncodingUnsupported = 0x80390000, BadNotReadable = 0x803A0000, BadNotWritable = 0x803B0000,
    BadOutOfRange = 0x803C0000, BadNotSupported = 0x803D0000, BadNotFound = 0x803E0000,
    BadMonitoringModeInvalid = 0x80410000, BadMonitoredItemIdInvalid = 0x80420000,
    BadMonitoredItemFilterUnsupported = 0x80440000, BadContinuationPointInvalid = 0x804A0000,
    BadNoContinuationPoints = 0x804B0000, BadReferenceTypeIdInvalid = 0x804C0000,
    BadBrowseDirectionInvalid = 0x804D0000, BadRequestTypeInvalid = 0x80530000,
    BadSecurityModeRejected = 0x80540000, BadSecurityPolicyRejected = 0x80550000,
    BadTooManySessions = 0x80560000, BadUserSignatureInvalid = 0x80570000,
    BadApplicationSignatureInvalid = 0x80580000, BadNoMatch = 0x806F0000, BadMaxAgeInvalid = 0x80700000,
    BadWriteNotSupported = 0x80730000, BadTypeMismatch = 0x80740000, BadTooManySubscriptions = 0x80770000,
    BadTooManyPublishRequests = 0x80780000, BadNoSubscription = 0x80790000,
    BadSequenceNumberUnknown = 0x807A0000, BadMessageNotAvailable = 0x807B0000,
    BadTcpServerTooBusy = 0x807D0000, BadTcpMessageTypeInvalid = 0x807E0000,
    BadTcpSecureChannelUnknown = 0x807F0000, BadTcpMessageTooLarge = 0x80800000,
    BadTcpInternalError = 0x80820000, BadTcpEndpointUrlInvalid = 0x80830000,
    BadRequestTimeout = 0x80850000, BadSecureChannelClosed = 0x80860000,
    BadSecureChannelTokenUnknown = 0x80870000, BadSequenceNumberInvalid = 0x80880000,
    BadNotConnected = 0x808A0000, BadInvalidArgument = 0x80AB0000, BadConnectionRejected = 0x80AC0000,
    BadDisconnect = 0x80AD0000, BadConnectionClosed = 0x80AE0000, BadInvalidState = 0x80AF0000,
    BadRequestTooLarge = 0x80B80000, BadResponseTooLarge = 0x80B90000,
    BadProtocolVersionUnsupported = 0x80BE0000, BadTooManyMonitoredItems = 0x80DB0000,
    BadSecurityModeInsufficient = 0x80E60000, GoodSubscriptionTransferred = 0x002D0000;
}  // namespace status

}  // namespace corvane::opcua::ua
