// CIP explicit messaging to Logix controllers, as pure functions on bytes: the EtherNet/IP
// encapsulation header and its SendRRData items, the Unconnected Send of the Connection Manager
// with its route path, tag request paths (ANSI extended symbolic and element segments), the
// services Read Tag, Read Tag Fragmented, Write Tag and Multiple Service Packet, and the Logix
// atomic types and STRING. Every field is little-endian; every parser checks each length against
// the bytes it has.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/value.h"

namespace corvane::protocol::cip {

using Bytes = std::vector<uint8_t>;

// Encapsulation commands.
inline constexpr uint16_t kCmdNop = 0x0000;
inline constexpr uint16_t kCmdListIdentity = 0x0063;
inline constexpr uint16_t kCmdRegisterSession = 0x0065;
inline constexpr uint16_t kCmdUnRegisterSession = 0x0066;
inline constexpr uint16_t kCmdSendRRData = 0x006F;
inline constexpr size_t kEncapHeader = 24;
// Our replies are small (an unconnected message is at most about 500 bytes): a longer
// encapsulated length is refused.
inline constexpr size_t kMaxEncapData = 4096;

// CPF item types of an unconnected request.
inline constexpr uint16_t kItemNullAddress = 0x0000;
inline constexpr uint16_t kItemUnconnectedData = 0x00B2;

// Services.
inline constexpr uint8_t kSvcMultiple = 0x0A;
inline constexpr uint8_t kSvcReadTag = 0x4C;
inline constexpr uint8_t kSvcWriteTag = 0x4D;
inline constexpr uint8_t kSvcReadFragmented = 0x52;
inline constexpr uint8_t kSvcUnconnectedSend = 0x52;  // of the Connection Manager
inline constexpr uint8_t kReplyBit = 0x80;

// General status codes the client acts on.
inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusPartial = 0x06;
inline constexpr uint8_t kStatusEmbedded = 0x1E;

// Error kinds (Error::Is).
inline constexpr std::string_view kCodeStatus = "cip.status";        // a CIP general status other than success
inline constexpr std::string_view kCodeEncap = "cip.encap";          // an encapsulation status other than success
inline constexpr std::string_view kCodeMalformed = "cip.malformed";  // a reply that does not parse
inline constexpr std::string_view kCodeType = "cip.type";            // a value that does not fit the tag's type

// A tag's data type as a reply names it: an atomic type code, or 0x02A0 and a structure handle.
inline constexpr uint16_t kTypeBool = 0xC1, kTypeSint = 0xC2, kTypeInt = 0xC3, kTypeDint = 0xC4, kTypeLint = 0xC5,
                          kTypeUsint = 0xC6, kTypeUint = 0xC7, kTypeUdint = 0xC8, kTypeUlint = 0xC9,
                          kTypeReal = 0xCA, kTypeLreal = 0xCB, kTypeDword = 0xD3;
inline constexpr uint16_t kTypeStruct = 0x02A0;
inline constexpr uint16_t kStringHandle = 0x0FCE;  // the built-in STRING: DINT LEN, SINT DATA[82]
inline constexpr size_t kStringCapacity = 82;

struct TagType {
  uint16_t code = 0;
  uint16_t handle = 0;  // structures only
  bool IsString() const { return code == kTypeStruct && handle == kStringHandle; }
  friend bool operator==(const TagType&, const TagType&) = default;
};
// Bytes per element; 0 for a type this layer does not decode.
size_t TypeSize(TagType t);
// "DINT", "REAL", "STRING", "type 0x02A0/0x1234".
std::string TypeName(TagType t);

// What a value is read as.
enum class Kind : uint8_t { Bool, Uint8, Int8, Int16, Int32, Int64, Uint16, Uint32, Uint64, Float32, Float64, String };
// The bytes an element of the kind takes on the wire, as a reply estimate (STRING: 88).
size_t KindSize(Kind k);

// The request path of a tag: "Speed", "Counts[3]", "Grid[1,2]", "Program:Main.Motor.Speed".
// Names are 1 to 255 characters of letters, digits, '_' and ':'; indices decimal.
// "invalid tag name: %q" otherwise.
Result<Bytes> TagPath(std::string_view tag);

// A route path text "port,link[,port,link...]" ("1,0": backplane port 1, slot 0) as port segments.
Result<Bytes> RoutePath(std::string_view route);

// Message router requests: service, path size in words, path, data.
Bytes Request(uint8_t service, std::span<const uint8_t> path, std::span<const uint8_t> data);
Bytes ReadTagRequest(std::span<const uint8_t> path, uint16_t count);
Bytes ReadFragmentedRequest(std::span<const uint8_t> path, uint16_t count, uint32_t offset);
Bytes WriteTagRequest(std::span<const uint8_t> path, TagType type, uint16_t count, std::span<const uint8_t> data);
// Multiple Service Packet to the Message Router (class 2, instance 1).
Bytes MultipleServiceRequest(std::span<const Bytes> requests);
// Bytes the packet adds around its requests (header and one offset per request).
size_t MultipleServiceOverhead(size_t n);
// Unconnected Send to the Connection Manager (class 6, instance 1) carrying message along route.
Bytes UnconnectedSend(std::span<const uint8_t> message, std::span<const uint8_t> route, uint8_t tick, uint8_t ticks);

struct Reply {
  uint8_t service = 0;  // with the reply bit
  uint8_t status = 0;
  std::vector<uint16_t> extended;
  std::span<const uint8_t> data;
};
// A message router reply; data points into bytes.
Result<Reply> ParseReply(std::span<const uint8_t> bytes);
// The replies inside a Multiple Service Packet reply's data; exactly `count` of them.
Result<std::vector<Reply>> ParseMultipleServiceReply(std::span<const uint8_t> data, size_t count);
// The error of a non-success reply: "CIP error 0x04 (path segment error)", extended status
// appended as " ext 0x2107"; code kCodeStatus.
Error StatusError(const Reply& r);
std::string_view StatusName(uint8_t status);

// The type at the start of tag data, and the rest.
struct TagData {
  TagType type;
  std::span<const uint8_t> data;
};
Result<TagData> SplitTagData(std::span<const uint8_t> data);

// Decodes count elements (0: one scalar) of the tag's type as the kind. Integer tags of the
// kind's width are taken by their bits (a SINT 0xC8 read as uint8 is 200); other widths are
// converted when the value fits the kind. Floats read REAL and LREAL (and integers); bool reads
// BOOL and integers (non-zero is true); text reads STRING. Anything else: code kCodeType.
Result<Value> DecodeValue(TagType type, std::span<const uint8_t> data, Kind kind, size_t count);
// The bytes of one element of the tag's type holding v, the mirror of DecodeValue: an integer of
// the tag's width goes by its bits, any other must fit the tag's range; text up to 82 bytes for
// STRING. Code kCodeType otherwise.
Result<Bytes> EncodeValue(TagType type, const Value& v);

// Encapsulation.
struct EncapHeader {
  uint16_t command = 0;
  uint16_t length = 0;
  uint32_t session = 0;
  uint32_t status = 0;
  uint64_t context = 0;
  uint32_t options = 0;
};
Bytes Encapsulate(uint16_t command, uint32_t session, uint64_t context, std::span<const uint8_t> data);
EncapHeader ParseHeader(std::span<const uint8_t, kEncapHeader> bytes);
std::string_view EncapStatusName(uint32_t status);
// RegisterSession data: protocol version 1, no options.
Bytes RegisterSessionData();
// SendRRData data: interface handle 0, time-out 0, a null address item and the unconnected
// data item holding cip.
Bytes SendRRData(std::span<const uint8_t> cip);
// The unconnected data item of a SendRRData reply's data.
Result<std::span<const uint8_t>> ParseSendRRData(std::span<const uint8_t> data);

}  // namespace corvane::protocol::cip
