/*
 * Gives BACnet types their text names and back, and provides the bit-string and address helpers of
 * the same types. The name lookups share one set of tables, built on the first call to T() and
 * constant from then on, so they need no lock. Numbers without a name come back as fallback text,
 * while names that are not found give 0 from GetType and an error from Get. The bit-string
 * functions check their indexes against the octets present, so an index out of range reads as zero
 * or false and writes nothing.
 */
#include "protocol/bacnet/btypes/btypes.h"

#include <fmt/format.h>

#include <unordered_map>

namespace corvane::protocol::bacnet::btypes {
namespace {

struct Tables {
  std::map<ObjectType, std::string> type_names;
  std::unordered_map<std::string, ObjectType> name_types;
  // Keyed by the name without spaces ("PresentValue"), while property_texts holds the spaced form
  // for display.
  std::unordered_map<std::string, PropertyType> property_ids;
  std::map<PropertyType, std::string> property_texts;
  std::vector<std::string> error_codes;  // index = code, 0..136
};

// The standard's error-code names, hyphenated; 33 is unassigned.
constexpr std::string_view kErrorCodes[] = {
    "other", "authentication-failed", "configuration-in-progress", "device-busy",
    "dynamic-creation-not-supported", "file-access-denied", "incompatible-security-levels",
    "inconsistent-parameters", "inconsistent-selection-criterion", "invalid-data-type",
    "invalid-file-access-method", "invalid-file-start-position", "invalid-operator-name",
    "invalid-parameter-data-type", "invalid-time-stamp", "key-generation-error", "missing-required-parameter",
    "no-objects-of-specified-type", "no-space-for-object", "no-space-to-add-list-element",
    "no-space-to-write-property", "no-vt-sessions-available", "property-is-not-a-list",
    "object-deletion-not-permitted", "object-identifier-already-exists", "operational-problem",
    "password-failure", "read-access-denied", "security-not-supported", "service-request-denied", "timeout",
    "unknown-object", "unknown-property", "", "unknown-vt-class", "unknown-vt-session",
    "unsupported-object-type", "value-out-of-range", "vt-session-already-closed",
    "vt-session-termination-failure", "write-access-denied", "character-set-not-supported",
    "invalid-array-index", "cov-subscription-failed", "not-cov-property", "optional-functionality-not-supported",
    "invalid-configuration-data", "datatype-not-supported", "duplicate-name", "duplicate-object-id",
    "property-is-not-an-array", "abort-buffer-overflow", "abort-invalid-apdu-in-this-state",
    "abort-preempted-by-higher-priority-task", "abort-segmentation-not-supported", "abort-proprietary",
    "abort-other", "invalid-tag", "network-down", "reject-buffer-overflow", "reject-inconsistent-parameters",
    "reject-invalid-parameter-data-type", "reject-invalid-tag", "reject-missing-required-parameter",
    "reject-parameter-out-of-range", "reject-too-many-arguments", "reject-undefined-enumeration",
    "reject-unrecognized-service", "reject-proprietary", "reject-other", "unknown-device", "unknown-route",
    "value-not-initialized", "invalid-event-state", "no-alarm-configured", "log-buffer-full",
    "logged-value-purged", "no-property-specified", "not-configured-for-triggered-logging",
    "unknown-subscription", "parameter-out-of-range", "list-element-not-found", "busy",
    "communication-disabled", "success", "access-denied", "bad-destination-address",
    "bad-destination-device-id", "bad-signature", "bad-source-address", "bad-timestamp", "cannot-use-key",
    "cannot-verify-message-id", "correct-key-revision", "destination-device-id-required", "duplicate-message",
    "encryption-not-configured", "encryption-required", "incorrect-key", "invalid-key-data",
    "key-update-in-progress", "malformed-message", "not-key-server", "security-not-configured",
    "source-security-required", "too-many-keys", "unknown-authentication-type", "unknown-key",
    "unknown-key-revision", "unknown-source-message", "not-router-to-dnet", "router-busy",
    "unknown-network-message", "message-too-long", "security-error", "addressing-error", "write-bdt-failed",
    "read-bdt-failed", "register-foreign-device-failed", "read-fdt-failed", "delete-fdt-entry-failed",
    "distribute-broadcast-failed", "unknown-file-size", "abort-apdu-too-long",
    "abort-application-exceeded-reply-time", "abort-out-of-resources", "abort-tsm-timeout",
    "abort-window-size-out-of-range", "file-full", "inconsistent-configuration", "inconsistent-object-type",
    "internal-error", "not-configured", "out-of-memory", "value-too-long", "abort-insufficient-security",
    "abort-security-error"};
// The position in the array is the code, so a name added or dropped in the middle would shift all
// the later ones. This catches a changed count, including two names merged by a lost comma, but
// not two names in swapped places.
static_assert(std::size(kErrorCodes) == 137);

// "unknown-vt-class" -> "UnknownVtClass"; the word "id" is written "ID".
std::string CamelName(std::string_view hyphenated) {
  std::string out;
  size_t i = 0;
  // The bound includes size() so that the last word needs no special case: j becomes the size and
  // i ends one past it. "duplicate-object-id" has 19 characters; i goes 0, 10, 17, 20 and the
  // result is "DuplicateObjectID".
  while (i <= hyphenated.size()) {
    size_t j = hyphenated.find('-', i);
    if (j == std::string_view::npos) j = hyphenated.size();
    std::string word(hyphenated.substr(i, j - i));
    if (word == "id") {
      word = "ID";
    } else if (!word.empty()) {
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    }
    out += word;
    i = j + 1;
  }
  return out;
}

// The function-local static is initialised once even when several threads call first, and is ready
// whenever another static initialiser needs a name.
const Tables& T() {
  static const Tables t = [] {
    Tables t;
    const std::pair<ObjectType, const char*> types[] = {
        {0, "AnalogInput"},        {1, "AnalogOutput"},      {2, "AnalogValue"},       {3, "BinaryInput"},
        {4, "BinaryOutput"},       {5, "BinaryValue"},       {8, "Device"},            {10, "File"},
        {13, "MultiStateInput"},   {14, "MultiStateOutput"}, {15, "NotificationClass"}, {19, "MultiStateValue"},
        {20, "TrendLog"},          {40, "CharacterString"}};
    for (const auto& [id, name] : types) t.type_names.emplace(id, name);
    // Built from type_names, so the two directions cannot disagree.
    for (const auto& [id, name] : t.type_names) t.name_types.emplace(name, id);
    const std::tuple<const char*, PropertyType, const char*> props[] = {
        {"AllProperties", 8, "All Properties"},     {"Description", 28, "Description"},
        {"FileSize", 42, "File Size"},              {"FileType", 43, "File Type"},
        {"ModelName", 70, "Model Name"},            {"ObjectIdentifier", 75, "Object Identifier"},
        {"ObjectList", 76, "Object List"},          {"ObjectName", 77, "Object Name"},
        {"ObjectReference", 78, "Object Reference"}, {"ObjectType", 79, "Object Type"},
        {"PresentValue", 85, "Present Value"},      {"PriorityArray", 87, "Priority Array"},
        {"Units", 117, "PropUnits"}};
    // The same rows feed both maps, and name and text may differ: "Units" is looked up as 117, but
    // 117 is shown as "PropUnits (117)".
    for (const auto& [name, id, text] : props) t.property_ids.emplace(name, id);
    for (const auto& [name, id, text] : props) t.property_texts.emplace(id, text);
    // The unassigned code keeps an empty entry; leaving it out would move every later code down by
    // one.
    for (auto name : kErrorCodes) t.error_codes.push_back(name.empty() ? "" : CamelName(name));
    // CamelName turns this entry into "SecurityError", which is also the text of error class 4;
    // the override keeps the two apart. It has to follow the loop that fills the vector.
    t.error_codes[114] = "SecurityErrorCode";
    return t;
  }();
  return t;
}

}  // namespace

namespace null {
std::string String(Null) { return "<null>"; }
}  // namespace null

namespace bacerr {
// Class 4 gives "SecurityError"; 8 is past the table and gives "ErrorClass(8)".
std::string String(ErrorClass c) {
  static constexpr const char* kNames[] = {"DeviceError",   "ObjectError",   "PropertyError", "ResourcesError",
                                           "SecurityError", "ServicesError", "VTError",       "CommunicationError"};
  if (c < std::size(kNames)) return kNames[c];
  return fmt::format("ErrorClass({})", c);
}
// The unassigned 33 and codes from 137 up show their number: 32 gives "UnknownProperty", 33 gives
// "ErrorCode(33)".
std::string CodeString(ErrorCode c) {
  const auto& codes = T().error_codes;
  if (c < codes.size() && !codes[c].empty()) return codes[c];
  return fmt::format("ErrorCode({})", c);
}
}  // namespace bacerr

namespace ndpu {
std::string String(NetworkMessageType t) {
  switch (t) {
    case kWhoIsRouterToNetwork: return "WhoIsRouterToNetwork";
    case kIamRouterToNetwork: return "IamRouterToNetwork";
    case kWhatIsNetworkNumber: return "WhatIsNetworkNumber";
    case kNetworkIs: return "NetworkIs";
  }
  // Reached by types without a case above, so an unlisted message type still shows its number.
  return fmt::format("NetworkMessageType({})", t);
}
}  // namespace ndpu

// The table has gaps, so a number between two known types can be unknown: 8 gives "Device", 6
// gives "Unknown (6)".
std::string ObjectTypeString(ObjectType t) {
  const auto& m = T().type_names;
  if (auto it = m.find(t); it != m.end()) return it->second;
  return fmt::format("Unknown ({})", t);
}

// The match is exact, including case. An unknown name gives 0, which is also the number of
// AnalogInput, so the result alone does not tell the two apart.
ObjectType GetType(std::string_view name) {
  const auto& m = T().name_types;
  auto it = m.find(std::string(name));
  return it == m.end() ? 0 : it->second;
}

// Takes the form without spaces: "PresentValue" gives 85, while "Present Value", the form that
// String prints, is an error.
Result<PropertyType> Get(std::string_view name) {
  const auto& m = T().property_ids;
  auto it = m.find(std::string(name));
  if (it == m.end()) return Failf("{} is not a valid property.", name);
  return it->second;
}

// A known property shows its number too, as in "Present Value (85)"; an unknown one gives just
// "Unknown".
std::string String(PropertyType p) {
  const auto& m = T().property_texts;
  auto it = m.find(p);
  if (it == m.end()) return "Unknown";
  return fmt::format("{} ({})", it->second, p);
}

std::string String(const ObjectID& id) {
  return fmt::format("Instance: {} Type: {}", id.Instance, ObjectTypeString(id.Type));
}

// The result has BitUsed entries even if Value holds fewer octets; Bit supplies false for the
// rest.
std::vector<bool> BitString::GetValue() const {
  std::vector<bool> out(BitUsed);
  for (int i = 0; i < BitUsed; ++i) out[i] = Bit(i);
  return out;
}

// Bits count from the lowest bit of the first octet: bit 10 is bit 2 of Value[1]. The limit is the
// stored octets, not BitUsed, so a bit beyond the used ones can be read as well. The negative test
// comes first because n / 8 is cast to an unsigned type.
bool BitString::Bit(int n) const {
  if (n < 0 || n >= kCapacityBits || static_cast<size_t>(n / 8) >= Value.size()) return false;
  return (Value[n / 8] >> (n % 8)) & 1;
}

// Value is not enlarged: a bit without an octet is ignored. BitUsed grows to cover the bit even
// when it is being cleared, and does not shrink. On a string with two zero octets and BitUsed 0,
// setting bit 10 makes BitUsed 11 and applies the mask 0x04 to Value[1].
void BitString::SetBit(int n, bool v) {
  if (n < 0 || n >= kCapacityBits || static_cast<size_t>(n / 8) >= Value.size()) return;
  if (BitUsed < n + 1) BitUsed = static_cast<uint8_t>(n + 1);
  const uint8_t mask = static_cast<uint8_t>(1u << (n % 8));
  if (v) {
    Value[n / 8] |= mask;
  } else {
    Value[n / 8] &= static_cast<uint8_t>(~mask);
  }
}

int BytesUsed(const std::optional<BitString>& b) {
  // Zero needs its own answer: (0 - 1) / 8 truncates to 0 in C++, so the formula below would
  // report one octet. Otherwise it rounds up: 8 bits give 1, 9 give 2.
  if (!b || b->BitUsed == 0) return 0;
  return ((b->BitUsed - 1) / 8) + 1;
}
// At most 15 octets can be reached, indexes 0 to 14. A 0 may be a stored octet or stand for an
// absent string or a bad index; SetByte reports those last two cases as false.
uint8_t Byte(const std::optional<BitString>& b, int i) {
  if (!b || i < 0 || i > 14 || static_cast<size_t>(i) >= b->Value.size()) return 0;
  return b->Value[i];
}
bool SetByte(std::optional<BitString>& b, int i, uint8_t v) {
  if (!b || i < 0 || i > 14 || static_cast<size_t>(i) >= b->Value.size()) return false;
  b->Value[i] = v;
  return true;
}
// Derives the bit count from an octet count and the unused bits of the last octet: 2 octets with 5
// unused give 11, for which BytesUsed gives 2 again. The result has to fit the 8 bits of BitUsed,
// and Value is left as it is.
bool SetBitsUsed(std::optional<BitString>& b, int octets, int unused_bits) {
  if (!b) return false;
  b->BitUsed = static_cast<uint8_t>(octets * 8 - unused_bits);
  return true;
}
// Follows the octets held in Value, however many of their bits are used.
int BitsCapacity(const std::optional<BitString>& b) { return b ? static_cast<int>(8 * b->Value.size()) : 0; }

std::string KindName(const PropertyValue& v) {
  static constexpr const char* kNames[] = {"absent", "Null",   "bool", "uint32", "int32",    "float32",
                                           "float64", "OctetString", "string", "BitString", "Date", "Time",
                                           "DataTime", "ObjectID", "Enumerated", "list"};
  // The names are picked by the variant's index, so they must stand in the order of Kind's
  // alternatives. This checks only that the counts agree; a reordering has to be made in both
  // places.
  static_assert(std::size(kNames) == std::variant_size_v<PropertyValue::Kind>);
  return kNames[v.V.index()];
}

// Needs exactly six octets: four of IP address, then the port with its high byte first. The last
// two octets 0xBA 0xC0 give 186 * 256 + 192 = 47808.
Result<Address::UDPEndpoint> Address::UDPAddr() const {
  if (Mac.size() != 6) return Failf("mac is too short at {}", Mac.size());
  UDPEndpoint e;
  for (int i = 0; i < 4; ++i) e.IP[i] = Mac[i];
  e.Port = static_cast<uint16_t>(Mac[4] * 256 + Mac[5]);
  return e;
}

}  // namespace corvane::protocol::bacnet::btypes
