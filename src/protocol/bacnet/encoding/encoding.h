// BACnet/IP octets: the BVLC header, the NPDU, APDU headers, tags, application-tagged values and
// the service messages (ReadProperty, ReadPropertyMultiple, WriteProperty, WritePropertyMultiple,
// Who-Is, I-Am). Pure functions of bytes; no sockets.
//
// Encoder and Decoder carry a sticky error: once set, every later operation does nothing (a
// Decoder's reads give zero values), so a caller checks once at the end. A Decoder never reads
// past its buffer: a length larger than what is left ends in the end-of-data error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bacnet/btypes/btypes.h"
#include "util/error.h"

namespace corvane::protocol::bacnet::encoding {

using btypes::Octets;

inline constexpr std::string_view kErrEndOfData = "end of data";
inline constexpr std::string_view kErrUnexpectedEndOfData = "unexpected end of data";

// The tag kinds named by ErrorWrongTagType.
inline constexpr std::string_view kTagContext = "context", kTagOpening = "opening", kTagClosing = "closing";
Error ErrorWrongTagType(std::string_view type);                // "Tag should be a %s tag"
Error ErrorIncorrectTag(uint8_t expected, uint8_t given);      // "Incorrect tag %d, expected %d."

// The first octet of a tag.
struct TagMeta {
  uint8_t Raw = 0;
  bool IsContextSpecific() const { return Raw & 0x08; }
  bool IsOpening() const { return (Raw & 0x06) == 0x06; }  // a closing tag satisfies this too
  bool IsOpeningOnly() const { return (Raw & 0x07) == 0x06; }
  bool IsClosing() const { return (Raw & 0x07) == 0x07; }
  bool IsExtendedTagNumber() const { return (Raw & 0xF0) == 0xF0; }
  bool IsExtendedValue() const { return (Raw & 0x07) == 0x05; }
  void SetOpening() { Raw |= 0x0E; }
  void SetClosing() { Raw |= 0x0F; }
  void SetContextSpecific() { Raw |= 0x08; }
  void Clear() { Raw = 0; }
};

// The NPDU control octet.
struct NPDUMetadata {
  uint8_t Raw = 0;
  bool IsNetworkLayerMessage() const { return Raw & 0x80; }
  void SetNetworkLayerMessage(bool b) { Set(0x80, b); }
  bool HasDestination() const { return Raw & 0x20; }
  void SetDestination(bool b) { Set(0x20, b); }
  bool HasSource() const { return Raw & 0x08; }
  void SetSource(bool b) { Set(0x08, b); }
  bool ExpectingReply() const { return Raw & 0x04; }
  void SetExpectingReply(bool b) { Set(0x04, b); }
  btypes::NPDUPriority Priority() const { return Raw & 0x03; }
  void SetPriority(btypes::NPDUPriority p) { Raw |= (p & 0x03); }  // ORs, does not clear

 private:
  void Set(uint8_t bit, bool b) { Raw = b ? (Raw | bit) : (Raw & ~bit); }
};

// The first APDU octet.
struct APDUMetadata {
  uint8_t Raw = 0;
  btypes::PDUType DataType() const { return Raw & 0xF0; }
  bool IsSegmented() const { return Raw & 0x08; }
  bool MoreFollows() const { return Raw & 0x04; }
  bool SegmentedResponseAccepted() const { return Raw & 0x02; }
};

uint8_t EncodeMaxSegsMaxApdu(int max_segments, int max_apdu);
int DecodeMaxSegs(uint8_t octet);
int DecodeMaxApdu(uint8_t octet);
// Octets an unsigned number needs (1 to 4).
int ValueLength(uint32_t v);
// The application tag of a context-tagged primitive inside a value of the property.
uint8_t TagTypeInContext(btypes::PropertyType property, uint8_t context_tag);

class Encoder {
 public:
  const Octets& Bytes() const { return buff_; }
  const std::optional<corvane::Error>& Error() const { return err_; }

  void Byte(uint8_t b);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Write(std::span<const uint8_t> data);

  Result<> BVLC(uint8_t type, btypes::BacFunc function, uint16_t length, std::span<const uint8_t> data);
  void NPDU(const btypes::NPDU& n);
  Result<> APDU(const btypes::APDU& a);

  void Tag(uint8_t number, bool context, uint32_t length_or_value, bool opening = false, bool closing = false);
  void TagNum(uint8_t low_nibble, uint8_t number);
  void OpeningTag(uint8_t number) { TagNum(0x0E, number); }
  void ClosingTag(uint8_t number) { TagNum(0x0F, number); }
  void Unsigned(uint32_t v);  // in ValueLength(v) octets
  void Unsigned24(uint32_t v);
  void ContextUnsigned(uint8_t tag, uint32_t v);
  void ContextObjectID(uint8_t tag, btypes::ObjectType type, btypes::ObjectInstance instance);
  void ObjectId(btypes::ObjectType type, btypes::ObjectInstance instance);
  void String(std::string_view text);
  // An application-tagged value; with `enumerated` the value must be an unsigned number and is
  // written as Enumerated. A kind that cannot be written becomes the sticky error.
  Result<> AppData(const btypes::PropertyValue& v, bool enumerated = false);

  // Service requests: the APDU header and the parameters, behind an NPDU already written.
  Result<> ReadProperty(uint8_t invoke_id, const btypes::PropertyData& data);
  Result<> ReadMultipleProperty(uint8_t invoke_id, const btypes::MultiplePropertyData& data);
  Result<> WriteProperty(uint8_t invoke_id, const btypes::PropertyData& data);
  Result<> WriteMultiProperty(uint8_t invoke_id, const btypes::MultiplePropertyData& data);
  Result<> WhoIs(int32_t low, int32_t high);
  Result<> IAm(const btypes::IAm& iam);

 private:
  Result<> Sticky() const;
  void Fail(corvane::Error e);
  void ConfirmedHeader(uint8_t invoke_id, btypes::ServiceConfirmed service);
  // Checks and writes object, property and array index from context tag n; gives n + 3.
  Result<uint8_t> ReadPropertyHeader(uint8_t n, const btypes::Object& object);
  void Objects(const std::vector<btypes::Object>& objects, bool with_values);

  Octets buff_;
  std::optional<corvane::Error> err_;
};

struct TagInfo {
  uint8_t Number = 0;
  TagMeta Meta;
  uint32_t Length = 0;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  size_t Len() const { return data_.size() - pos_; }
  std::span<const uint8_t> Bytes() const { return data_.subspan(pos_); }
  const std::optional<corvane::Error>& Error() const { return err_; }

  uint8_t ReadByte();
  uint16_t U16();
  uint32_t U32();
  Octets Read(size_t n);
  void Skip(size_t n);
  void UnreadByte();

  Result<> BVLC(btypes::BVLC& b);
  // Gives the networks announced by an I-Am-Router-To-Network (empty otherwise).
  std::pair<std::vector<btypes::Address>, Result<>> NPDU(btypes::NPDU& n);
  Result<> APDU(btypes::APDU& a);

  std::pair<uint8_t, TagMeta> TagNumber();
  uint32_t Value(TagMeta meta);
  TagInfo TagNumberAndValue();
  uint32_t Unsigned(uint32_t length);
  int32_t Signed(uint32_t length);
  btypes::ObjectID ObjectId();
  // The string's octets after the character-set octet.
  Result<std::string> String(uint32_t length);
  Octets OctetString(uint32_t length);
  std::optional<btypes::BitString> BitString(int64_t length);
  btypes::Date Date(int64_t length);
  btypes::Time Time(int64_t length);

  Result<btypes::PropertyValue> AppDataOfTag(uint8_t tag, uint32_t length);
  Result<btypes::PropertyValue> AppData();

  // Service decoders, positioned behind the APDU header.
  Result<> ReadProperty(btypes::PropertyData& data);
  Result<> ReadMultiplePropertyAck(btypes::MultiplePropertyData& data);
  Result<> WhoIs(int32_t& low, int32_t& high);
  Result<> IAm(btypes::IAm& iam);
  Result<> BacError(uint32_t& error_class, uint32_t& error_code);

 private:
  bool Need(size_t n);
  Result<> Sticky() const;
  Result<> SetSticky(corvane::Error e);
  btypes::Address Address();
  Result<> ObjectsWithData(std::vector<btypes::Object>& objects);
  Result<btypes::PropertyValue> PropertyValues(btypes::PropertyType property);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::optional<corvane::Error> err_;
};

}  // namespace corvane::protocol::bacnet::encoding
