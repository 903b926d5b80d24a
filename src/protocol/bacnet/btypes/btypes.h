// BACnet vocabulary shared by the encoding layer, the data link and the client: enumerations,
// the records passed between the layers, property values and the name tables. Plain values only.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace corvane::protocol::bacnet::btypes {

using Octets = std::vector<uint8_t>;

using ObjectType = uint16_t;      // 10 bits on the wire
using ObjectInstance = uint32_t;  // 22 bits on the wire
using PropertyType = uint32_t;    // up to 4194303
using NPDUPriority = uint8_t;
using ServiceConfirmed = uint8_t;
using ServiceUnconfirmed = uint8_t;
using PDUType = uint8_t;
using BacFunc = uint8_t;
using DayOfWeek = int;
// A number written with the Enumerated application tag rather than Unsigned.
enum class Enumerated : uint32_t {};

inline constexpr ObjectType kMaxObject = 0x3FF;
inline constexpr PropertyType kMaxPropertyID = 4194303;
inline constexpr ObjectInstance kMaxInstance = 0x3FFFFF;
inline constexpr uint32_t kArrayAll = 0xFFFFFFFF;  // no array index: the whole property

inline constexpr ServiceConfirmed kReadProperty = 12;
inline constexpr ServiceConfirmed kReadPropertyMultiple = 14;
inline constexpr ServiceConfirmed kWriteProperty = 15;
inline constexpr ServiceConfirmed kWritePropertyMultiple = 16;
inline constexpr ServiceUnconfirmed kIAm = 0;
inline constexpr ServiceUnconfirmed kWhoIs = 8;

inline constexpr PDUType kConfirmedServiceRequest = 0x00;
inline constexpr PDUType kUnconfirmedServiceRequest = 0x10;
inline constexpr PDUType kSimpleAck = 0x20;
inline constexpr PDUType kComplexAck = 0x30;
inline constexpr PDUType kSegmentAck = 0x40;
inline constexpr PDUType kErrorPDU = 0x50;
inline constexpr PDUType kRejectPDU = 0x60;
inline constexpr PDUType kAbortPDU = 0x70;

inline constexpr uint8_t kBVLCTypeBacnetIP = 0x81;
inline constexpr BacFunc kBacFuncForwardedNPDU = 0x04;
inline constexpr BacFunc kBacFuncUnicast = 0x0A;
inline constexpr BacFunc kBacFuncBroadcast = 0x0B;

inline constexpr ObjectType kAnalogInput = 0, kAnalogOutput = 1, kAnalogValue = 2, kBinaryInput = 3,
                            kBinaryOutput = 4, kBinaryValue = 5, kDeviceType = 8, kFile = 10,
                            kMultiStateInput = 13, kMultiStateOutput = 14, kNotificationClass = 15,
                            kMultiStateValue = 19, kTrendLog = 20, kCharacterString = 40;

inline constexpr PropertyType kAllProperties = 8, kDescription = 28, kFileSize = 42, kFileType = 43,
                              kModelName = 70, kObjectIdentifier = 75, kObjectList = 76, kObjectName = 77,
                              kObjectReference = 78, kObjectTypeProp = 79, kPresentValue = 85,
                              kPriorityArray = 87, kUnits = 117;

namespace null {
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
std::string String(Null);  // "<null>"
}  // namespace null
using null::Null;

namespace bacerr {
using ErrorClass = uint16_t;
using ErrorCode = uint32_t;
std::string String(ErrorClass c);  // class text
std::string CodeString(ErrorCode c);
}  // namespace bacerr

namespace ndpu {
using NetworkMessageType = uint8_t;
inline constexpr NetworkMessageType kWhoIsRouterToNetwork = 0, kIamRouterToNetwork = 1,
                                    kWhatIsNetworkNumber = 18, kNetworkIs = 19;
std::string String(NetworkMessageType t);
}  // namespace ndpu

struct ObjectID {
  ObjectType Type = 0;
  ObjectInstance Instance = 0;
  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};
std::string String(const ObjectID& id);  // "Instance: %d Type: %s"

// Bit n lives in bit (n mod 8), from the least significant, of octet n / 8. At most 120 bits.
struct BitString {
  static constexpr int kCapacityBits = 120;
  uint8_t BitUsed = 0;
  Octets Value;

  std::vector<bool> GetValue() const;
  bool Bit(int n) const;
  void SetBit(int n, bool v);
  uint8_t GetBitUsed() const { return BitUsed; }
  friend bool operator==(const BitString&, const BitString&) = default;
};
// Operations that also accept an absent bit string.
int BytesUsed(const std::optional<BitString>& b);
uint8_t Byte(const std::optional<BitString>& b, int i);
bool SetByte(std::optional<BitString>& b, int i, uint8_t v);
bool SetBitsUsed(std::optional<BitString>& b, int octets, int unused_bits);
int BitsCapacity(const std::optional<BitString>& b);

struct Date {
  int Year = 0, Month = 0, Day = 0;
  bool EvenMonth = false, OddMonth = false, EvenDay = false, OddDay = false, LastDayOfMonth = false;
  btypes::DayOfWeek DayOfWeek = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
struct Time {
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};
struct DataTime {
  btypes::Date Date;
  btypes::Time Time;
  friend bool operator==(const DataTime&, const DataTime&) = default;
};
struct OctetString {
  Octets Value;
  friend bool operator==(const OctetString&, const OctetString&) = default;
};

// A property value. Unsigned, Enumerated, signed and the two float widths stay distinct kinds.
struct PropertyValue;
using ValueList = std::vector<PropertyValue>;
struct PropertyValue {
  using Kind = std::variant<std::monostate, Null, bool, uint32_t, int32_t, float, double, OctetString, std::string,
                            std::optional<BitString>, Date, Time, DataTime, ObjectID, Enumerated, ValueList>;
  Kind V;

  PropertyValue() = default;
  template <typename T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, PropertyValue>)
  PropertyValue(T&& v) : V(std::forward<T>(v)) {}

  bool Absent() const { return std::holds_alternative<std::monostate>(V); }
  template <typename T>
  const T* As() const { return std::get_if<T>(&V); }
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};
// The kind's name as errors print it ("uint32", "bool", "[]uint8", ...).
std::string KindName(const PropertyValue& v);

// An error class and code as a device reports them.
struct APDUError {
  bacerr::ErrorClass Class = 0;
  bacerr::ErrorCode Code = 0;
  friend bool operator==(const APDUError&, const APDUError&) = default;
};

struct Property {
  PropertyType Type = 0;
  uint32_t ArrayIndex = kArrayAll;
  PropertyValue Data;
  NPDUPriority Priority = 0;  // write priority; 0 sends none
  // Set when a ReadPropertyMultiple ack reports an access error for this property alone.
  std::optional<APDUError> Error;
  friend bool operator==(const Property&, const Property&) = default;
};

struct Object {
  std::string Name;
  std::string Description;
  ObjectID ID;
  std::vector<Property> Properties;
  friend bool operator==(const Object&, const Object&) = default;
};

struct PropertyData {
  uint16_t InvokeID = 0;
  btypes::Object Object;
  uint8_t ErrorClass = 0;
  uint8_t ErrorCode = 0;
};

struct MultiplePropertyData {
  std::vector<btypes::Object> Objects;
  uint8_t ErrorClass = 0;
  uint8_t ErrorCode = 0;
};

struct Address {
  uint16_t Net = 0;   // 0 local network, 0xFFFF global broadcast
  uint8_t Len = 0;    // length octet written before Adr
  uint8_t MacLen = 0; // 0 marks a broadcast
  Octets Mac;         // BACnet/IP: IPv4 address then UDP port, most significant first
  Octets Adr;         // station address on a remote network

  bool IsBroadcast() const { return Net == 0xFFFF || MacLen == 0; }
  bool IsSubBroadcast() const { return Net != 0 && Len == 0; }
  bool IsUnicast() const { return MacLen == 6; }
  void SetBroadcast(bool b) { MacLen = b ? 0 : static_cast<uint8_t>(Mac.size()); }
  void SetLength() {
    if (!Adr.empty()) Len = 1;
  }
  struct UDPEndpoint {
    std::array<uint8_t, 4> IP{};
    uint16_t Port = 0;
    friend bool operator==(const UDPEndpoint&, const UDPEndpoint&) = default;
  };
  Result<UDPEndpoint> UDPAddr() const;
  friend bool operator==(const Address&, const Address&) = default;
};

struct NPDU {
  uint8_t Version = 1;
  std::optional<Address> Destination;
  std::optional<Address> Source;
  uint16_t VendorId = 0;
  bool IsNetworkLayerMessage = false;
  ndpu::NetworkMessageType NetworkLayerMessageType = 0;
  bool ExpectingReply = false;
  NPDUPriority Priority = 0;
  uint8_t HopCount = 0;
};

struct APDU {
  PDUType DataType = 0;
  bool Segmented = false, More = false, SegmentedAccepted = false;
  int MaxSegments = 0;
  int MaxApdu = 0;
  uint8_t InvokeID = 0;
  uint8_t SequenceNumber = 0;
  uint8_t WindowSize = 0;
  ServiceConfirmed ServiceChoice = 0;
  ServiceUnconfirmed UnconfirmedChoice = 0;
  APDUError Error;
  Octets ServiceData;
};

struct BVLC {
  uint8_t Type = kBVLCTypeBacnetIP;
  BacFunc Function = 0;
  uint16_t Length = 0;  // whole message, the 4 header octets included
  Octets Data;
};

struct IAm {
  ObjectID ID;
  uint32_t MaxApdu = 0;
  Enumerated Segmentation{};
  uint32_t Vendor = 0;
  Address Addr;
};

// Objects of a device by type and instance.
struct ObjectMap {
  std::map<ObjectType, std::map<ObjectInstance, Object>> Types;

  // The number of objects over all types.
  size_t Len() const;
  // {"<type text>": {"<instance>": object, ...}, ...}
  std::string MarshalJSON() const;
  // Merges that form into the map (an unknown type text becomes type 0); a JSON error is returned.
  Result<> UnmarshalJSON(std::string_view json);
  friend bool operator==(const ObjectMap&, const ObjectMap&) = default;
};

struct Device {
  ObjectID ID;
  int64_t DeviceID = 0;
  std::string Ip;
  int Port = 0;
  int NetworkNumber = 0;
  int MacMSTP = 0;
  uint32_t MaxApdu = 0;
  Enumerated Segmentation{};
  uint32_t Vendor = 0;
  Address Addr;
  ObjectMap Objects;
  bool SupportsRPM = false;
  bool SupportsWPM = false;
  std::string DeviceName;
  std::string VendorName;

  // No error when MaxApdu is set.
  Result<> CheckADPU() const;
  // Every object of Objects in one list.
  std::vector<Object> ObjectSlice() const;
  // JSON with the keys "device_id", "ip", "port", "network_number", "mac_mstp", "max_apdu",
  // "segmentation", "vendor", "address", "supports_rpm", "supports_wpm", "device_name", "vendor_name".
  std::string MarshalJSON() const;
};

// Completes a device whose Ip, Port, NetworkNumber, MacMSTP (and ID.Instance) are set: port 0
// becomes 47808, the station address is built from the IPv4 address and the port, ID.Type
// becomes Device. An IP text that is not an IPv4 address is refused: its station address would
// be 0.0.0.0, which reaches this host itself.
Result<Device> NewDevice(Device d);

// Name tables (built once, read-only afterwards).
std::string ObjectTypeString(ObjectType t);           // name, else "Unknown (%d)"
ObjectType GetType(std::string_view name);            // 0 for a name not in the table
Result<PropertyType> Get(std::string_view name);      // exact match, case included
std::string String(PropertyType p);                   // "%s (%d)" or "Unknown"

}  // namespace corvane::protocol::bacnet::btypes
