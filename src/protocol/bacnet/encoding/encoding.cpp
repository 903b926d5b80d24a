/*
 * Turns BACnet headers, tags and values into octets and back, with multi-octet numbers most
 * significant octet first. Encoder and Decoder each keep their first error in err_; after it the
 * Encoder appends nothing more and the Decoder's reads give zero or empty values, so a chain of
 * calls can be checked once at its end. Errors about PDU types and unsupported tags are only
 * returned, not kept, so those results must be looked at directly. Reads must follow the order of
 * the writes, because a value's length comes from the tag in front of it.
 */
#include "protocol/bacnet/encoding/encoding.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace corvane::protocol::bacnet::encoding {

using namespace btypes;

Error ErrorWrongTagType(std::string_view type) { return Error(fmt::format("Tag should be a {} tag", type)); }
// The parameters are expected first, then given, while the message names them the other way round.
Error ErrorIncorrectTag(uint8_t expected, uint8_t given) {
  return Error(fmt::format("Incorrect tag {}, expected {}.", given, expected));
}

// Segments go into the high nibble, rounded down to a power of two, and the APDU size into the low
// one as an index into the table of DecodeMaxApdu. So 20 segments with 1476 octets give 0x45.
uint8_t EncodeMaxSegsMaxApdu(int max_segments, int max_apdu) {
  uint8_t segs;
  if (max_segments < 2) segs = 0;
  else if (max_segments < 4) segs = 1;
  else if (max_segments < 8) segs = 2;
  else if (max_segments < 16) segs = 3;
  else if (max_segments < 32) segs = 4;
  else if (max_segments < 64) segs = 5;
  else if (max_segments == 64) segs = 6;
  else segs = 7;
  uint8_t apdu;
  if (max_apdu <= 50) apdu = 0;
  else if (max_apdu <= 128) apdu = 1;
  else if (max_apdu <= 206) apdu = 2;
  else if (max_apdu <= 480) apdu = 3;
  else if (max_apdu <= 1024) apdu = 4;
  else if (max_apdu <= 1476) apdu = 5;
  else apdu = 0;
  return static_cast<uint8_t>(segs << 4 | apdu);
}

// Code n stands for 2 to the power n, so 0x45 gives 16 segments. From 0x70 on the result is 65,
// which means more than 64.
int DecodeMaxSegs(uint8_t octet) { return octet < 0x70 ? 1 << ((octet >> 4) & 0x07) : 65; }

// Codes 6 to 15 have no size and give 0.
int DecodeMaxApdu(uint8_t octet) {
  static constexpr int kSizes[] = {50, 128, 206, 480, 1024, 1476};
  const int n = octet & 0x0F;
  return n < 6 ? kSizes[n] : 0;
}

// The shortest length that holds the value, 2 octets for 300. Tags and Unsigned both rely on it,
// so the stated length and the octets written agree.
int ValueLength(uint32_t v) {
  if (v < 0x100) return 1;
  if (v <= 0xFFFF) return 2;
  if (v < 0x1000000) return 3;
  return 4;
}

// A context tag carries a number but no data type; this finds the type in the numbering of
// AppDataOfTag. For property 2, context tag 2 gives 9 and is then decoded as an enumerated value.
uint8_t TagTypeInContext(PropertyType property, uint8_t c) {
  switch (property) {
    case 2:
      if (c == 0 || c == 1) return 12;
      if (c == 2) return 9;
      if (c == 3 || c == 5 || c == 6) return 2;
      if (c == 7 || c == 8) return 1;
      break;
    case 38:
      if (c == 1) return 12;
      if (c == 3) return 2;
      break;
    case 53:
    case 102:
      if (c == 0) return 12;
      break;
    case 132:
      if (c == 0 || c == 3) return 12;
      if (c == 1) return 9;
      if (c == 2) return 2;
      break;
    case 152:
      if (c == 2) return 1;
      if (c == 3) return 2;
      break;
    case 211:
      if (c == 0 || c == 1) return 12;
      break;
    case 214:
      if (c == 0 || c == 1) return 2;
      if (c == 2) return 4;
      break;
  }
  // Pairs without an entry fall through to here, so the context number itself is taken as the type
  // number and the caller gets no sign of it.
  return c;
}

// ---- Encoder ----

Result<> Encoder::Sticky() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

// The first error wins, since later ones are often just its consequences.
void Encoder::Fail(corvane::Error e) {
  if (!err_) err_ = std::move(e);
}

// The other writers go through Byte or Write, so the checks in these two stop their output after
// an error as well.
void Encoder::Byte(uint8_t b) {
  if (!err_) buff_.push_back(b);
}
void Encoder::U16(uint16_t v) {
  Byte(static_cast<uint8_t>(v >> 8));
  Byte(static_cast<uint8_t>(v));
}
void Encoder::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}
void Encoder::Write(std::span<const uint8_t> data) {
  if (!err_) buff_.insert(buff_.end(), data.begin(), data.end());
}

// The length is written as given, not worked out from data; the caller must include the four
// header octets.
Result<> Encoder::BVLC(uint8_t type, BacFunc function, uint16_t length, std::span<const uint8_t> data) {
  Byte(type);
  Byte(function);
  U16(length);
  Write(data);
  return Sticky();
}

void Encoder::NPDU(const btypes::NPDU& n) {
  Byte(n.Version);
  NPDUMetadata meta;
  meta.SetNetworkLayerMessage(n.IsNetworkLayerMessage);
  meta.SetExpectingReply(n.ExpectingReply);
  meta.SetPriority(n.Priority);
  // Network 0 is the local network: such an address gets neither a control bit nor octets. The
  // bits must match what is written below, as the receiver finds the fields by them.
  const bool dest = n.Destination && n.Destination->Net != 0;
  const bool src = n.Source && n.Source->Net != 0;
  meta.SetDestination(dest);
  meta.SetSource(src);
  Byte(meta.Raw);
  if (dest) {
    U16(n.Destination->Net);
    // Len and Adr are written independently, so the caller must keep them equal in size or the
    // receiver misreads the rest.
    Byte(n.Destination->Len);
    Write(n.Destination->Adr);
  }
  if (src) {
    U16(n.Source->Net);
    Byte(n.Source->Len);
    Write(n.Source->Adr);
  }
  // The hop count exists only with a destination and comes after both addresses, not beside the
  // destination.
  if (dest) Byte(n.HopCount);
  if (n.IsNetworkLayerMessage) {
    Byte(n.NetworkLayerMessageType);
    // Message types from 0x80 on are proprietary and carry the vendor's ID.
    if (n.NetworkLayerMessageType >= 0x80) U16(n.VendorId);
  }
}

// Writes the header alone; service data has to be appended after it.
Result<> Encoder::APDU(const btypes::APDU& a) {
  // The type already sits in the high nibble, which leaves the low bits free for the flags.
  uint8_t first = a.DataType;
  if (a.Segmented) first |= 0x08;
  if (a.More) first |= 0x04;
  if (a.SegmentedAccepted) first |= 0x02;
  Byte(first);
  switch (a.DataType) {
    case kConfirmedServiceRequest:
      Byte(EncodeMaxSegsMaxApdu(a.MaxSegments, a.MaxApdu));
      Byte(a.InvokeID);
      if (a.Segmented) {
        Byte(a.SequenceNumber);
        Byte(a.WindowSize);
      }
      Byte(a.ServiceChoice);
      break;
    case kUnconfirmedServiceRequest:
      Byte(a.UnconfirmedChoice);
      break;
    case kComplexAck:
      Byte(a.InvokeID);
      Byte(a.ServiceChoice);
      break;
    // These failures are returned without being stored in err_, and the first octet is already in
    // the buffer by then.
    case kSegmentAck: return corvane::Fail("decoded Segmented");
    case kErrorPDU: return corvane::Fail("decoded Error");
    case kRejectPDU: return corvane::Fail("decoded Rejected");
    case kAbortPDU: return corvane::Fail("decoded Aborted");
    default: return Failf("unknown PDU type: {}", a.DataType);
  }
  return Sticky();
}

// Lengths up to 4 fit in the first octet; 5 there announces a length that follows. Context tag 3
// with length 10 gives 3D 0A, and an opening tag 3 gives 3E.
void Encoder::Tag(uint8_t number, bool context, uint32_t length, bool opening, bool closing) {
  // A number above 14 is marked by 0xF in the high nibble and follows in an octet of its own,
  // before any length.
  uint8_t first = number <= 14 ? static_cast<uint8_t>(number << 4) : 0xF0;
  if (context) first |= 0x08;
  if (opening) {
    first |= 0x0E;
  } else if (closing) {
    first |= 0x0F;
  } else {
    first |= length <= 4 ? static_cast<uint8_t>(length) : 5;
  }
  Byte(first);
  if (number > 14) Byte(number);
  if (opening || closing || length <= 4) return;
  if (length <= 253) {
    Byte(static_cast<uint8_t>(length));
  } else if (length <= 65535) {
    // 254 announces a two-octet length and 255 a four-octet one, so 300 is written FE 01 2C.
    Byte(254);
    U16(static_cast<uint16_t>(length));
  } else {
    Byte(255);
    U32(length);
  }
}

// The caller supplies the whole low nibble, the class bit and the length or opening/closing code.
void Encoder::TagNum(uint8_t low_nibble, uint8_t number) {
  if (number <= 14) {
    Byte(static_cast<uint8_t>(number << 4 | low_nibble));
  } else {
    Byte(static_cast<uint8_t>(0xF0 | low_nibble));
    Byte(number);
  }
}

void Encoder::Unsigned(uint32_t v) {
  switch (ValueLength(v)) {
    case 1: Byte(static_cast<uint8_t>(v)); break;
    case 2: U16(static_cast<uint16_t>(v)); break;
    case 3: Unsigned24(v); break;
    default: U32(v);
  }
}

// The top octet of v is dropped, so the value must be below 0x1000000.
void Encoder::Unsigned24(uint32_t v) {
  Byte(static_cast<uint8_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void Encoder::ContextUnsigned(uint8_t tag, uint32_t v) {
  Tag(tag, true, static_cast<uint32_t>(ValueLength(v)));
  Unsigned(v);
}

void Encoder::ContextObjectID(uint8_t tag, ObjectType type, ObjectInstance instance) {
  Tag(tag, true, 4);
  ObjectId(type, instance);
}

// Ten bits of type and 22 of instance: type 8 with instance 1234 gives 02 00 04 D2. Bits beyond
// these widths are cut off without an error.
void Encoder::ObjectId(ObjectType type, ObjectInstance instance) {
  U32(static_cast<uint32_t>(type & 0x3FF) << 22 | (instance & 0x3FFFFF));
}

// The character-set octet counts as content, so the tag in front must state the text size plus
// one.
void Encoder::String(std::string_view text) {
  Byte(0);  // ANSI X3.4 / UTF-8
  Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {
// The sign bit must fit too: 128 takes two octets, since a lone 0x80 would be read back as -128.
int SignedLength(int32_t v) {
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -8388608 && v <= 8388607) return 3;
  return 4;
}
}  // namespace

// With enumerated set, a plain uint32_t goes out under tag 9 instead of 2; the value's own type
// cannot tell the two apart.
Result<> Encoder::AppData(const PropertyValue& v, bool enumerated) {
  if (err_) return Sticky();
  auto unknown = [&] {
    Fail(corvane::Error(fmt::format("Unknown type {}", KindName(v))));
    return Sticky();
  };
  if (enumerated) {
    const auto* u = v.As<uint32_t>();
    if (!u) return unknown();
    Tag(9, false, static_cast<uint32_t>(ValueLength(*u)));
    Unsigned(*u);
    return Sticky();
  }
  if (v.As<Null>()) {
    Tag(0, false, 0);
  } else if (const auto* b = v.As<bool>()) {
    // A boolean has no content octets; its value stands in the length field of the tag.
    Tag(1, false, *b ? 1 : 0);
  } else if (const auto* u = v.As<uint32_t>()) {
    Tag(2, false, static_cast<uint32_t>(ValueLength(*u)));
    Unsigned(*u);
  } else if (const auto* s = v.As<int32_t>()) {
    const int n = SignedLength(*s);
    Tag(3, false, static_cast<uint32_t>(n));
    // Unsigned, so that the shifts pick out the two's complement octets: -200 has length 2 and
    // goes out as FF 38.
    const auto raw = static_cast<uint32_t>(*s);
    for (int i = n - 1; i >= 0; --i) Byte(static_cast<uint8_t>(raw >> (8 * i)));
  } else if (const auto* f = v.As<float>()) {
    Tag(4, false, 4);
    U32(std::bit_cast<uint32_t>(*f));
  } else if (const auto* d = v.As<double>()) {
    Tag(5, false, 8);
    const auto raw = std::bit_cast<uint64_t>(*d);
    U32(static_cast<uint32_t>(raw >> 32));
    U32(static_cast<uint32_t>(raw));
  } else if (const auto* t = v.As<std::string>()) {
    Tag(7, false, static_cast<uint32_t>(t->size() + 1));
    String(*t);
  } else if (const auto* e = v.As<Enumerated>()) {
    const auto n = static_cast<uint32_t>(*e);
    Tag(9, false, static_cast<uint32_t>(ValueLength(n)));
    Unsigned(n);
  } else if (const auto* id = v.As<ObjectID>()) {
    Tag(12, false, 4);
    ObjectId(id->Type, id->Instance);
  } else {
    return unknown();
  }
  return Sticky();
}

// ---- Decoder ----

Result<> Decoder::Sticky() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

// Gives back the error stored first, which need not be the one passed in.
Result<> Decoder::SetSticky(corvane::Error e) {
  if (!err_) err_ = std::move(e);
  return std::unexpected(*err_);
}

// The bounds check behind the reads. It is all or nothing: when octets are short the position
// stays where it was, and the error tells an empty rest from a value cut off midway.
bool Decoder::Need(size_t n) {
  if (err_) return false;
  if (Len() >= n) return true;
  err_ = corvane::Error(std::string(Len() == 0 ? kErrEndOfData : kErrUnexpectedEndOfData));
  return false;
}

uint8_t Decoder::ReadByte() {
  if (!Need(1)) return 0;
  return data_[pos_++];
}
uint16_t Decoder::U16() {
  if (!Need(2)) return 0;
  const uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}
uint32_t Decoder::U32() {
  if (!Need(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
  pos_ += 4;
  return v;
}
Octets Decoder::Read(size_t n) {
  // Zero octets are a valid request and succeed even at the end of the data.
  if (n == 0 || !Need(n)) return {};
  Octets out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}
void Decoder::Skip(size_t n) {
  if (n == 0 || !Need(n)) return;
  pos_ += n;
}
// Steps back even after an error; at the start of the data it does nothing.
void Decoder::UnreadByte() {
  if (pos_ > 0) --pos_;
}

Result<> Decoder::BVLC(btypes::BVLC& b) {
  b.Type = ReadByte();
  b.Function = ReadByte();
  b.Length = U16();
  // The size the caller gave Data beforehand says how many octets to take. With Data empty, the
  // payload stays unread for the next layer.
  if (!b.Data.empty()) b.Data = Read(b.Data.size());
  return Sticky();
}

btypes::Address Decoder::Address() {
  btypes::Address a;
  a.Net = U16();
  a.Len = ReadByte();
  a.Adr = Read(a.Len);
  return a;
}

// The networks of a router's announcement come back beside the result; for other messages the list
// is empty.
std::pair<std::vector<btypes::Address>, Result<>> Decoder::NPDU(btypes::NPDU& n) {
  std::vector<btypes::Address> networks;
  n.Version = ReadByte();
  NPDUMetadata meta{ReadByte()};
  n.ExpectingReply = meta.ExpectingReply();
  n.IsNetworkLayerMessage = meta.IsNetworkLayerMessage();
  n.Priority = meta.Priority();
  if (meta.HasDestination()) n.Destination = Address();
  if (meta.HasSource()) n.Source = Address();
  // Read after both addresses, as Encoder::NPDU writes it, and only when there is a destination.
  n.HopCount = meta.HasDestination() ? ReadByte() : 0;
  if (meta.IsNetworkLayerMessage()) {
    n.NetworkLayerMessageType = ReadByte();
    if (n.NetworkLayerMessageType >= 0x80) n.VendorId = U16();
    if (n.NetworkLayerMessageType == ndpu::kNetworkIs) {
      btypes::Address a;
      a.Net = U16();
      // The announced network number is handed over in Source, replacing an address read from the
      // header.
      n.Source = a;
    } else if (n.NetworkLayerMessageType == ndpu::kIamRouterToNetwork) {
      // The list has no count and runs to the end of the data; a single left-over octet is not
      // read. Repeats are dropped, so 5, 7, 5 gives 5, 7.
      while (!err_ && Len() >= 2) {
        const uint16_t net = U16();
        bool seen = false;
        for (const auto& a : networks) seen = seen || a.Net == net;
        if (!seen) {
          btypes::Address a;
          a.Net = net;
          networks.push_back(std::move(a));
        }
      }
    }
  }
  return {std::move(networks), Sticky()};
}

Result<> Decoder::APDU(btypes::APDU& a) {
  const APDUMetadata meta{ReadByte()};
  a.Segmented = meta.IsSegmented();
  a.More = meta.MoreFollows();
  a.SegmentedAccepted = meta.SegmentedResponseAccepted();
  a.DataType = meta.DataType();
  // A failed read yields a zero octet, which must not be taken for a PDU type below.
  if (err_) return Sticky();
  switch (a.DataType) {
    case kConfirmedServiceRequest: {
      const uint8_t segs = ReadByte();
      a.MaxSegments = DecodeMaxSegs(segs);
      a.MaxApdu = DecodeMaxApdu(segs);
      a.InvokeID = ReadByte();
      if (a.Segmented) {
        a.SequenceNumber = ReadByte();
        a.WindowSize = ReadByte();
      }
      a.ServiceChoice = ReadByte();
      if (Len() > 0) a.ServiceData = Read(Len());
      break;
    }
    case kUnconfirmedServiceRequest:
      a.UnconfirmedChoice = ReadByte();
      if (Len() > 0) a.ServiceData = Read(Len());
      break;
    case kSimpleAck:
    case kComplexAck:
      // Unlike the requests above, an acknowledgement leaves its service data unread, for the
      // decoder of that service to go on from here.
      a.InvokeID = ReadByte();
      a.ServiceChoice = ReadByte();
      break;
    case kSegmentAck: return corvane::Fail("Segmented");
    case kErrorPDU: {
      a.InvokeID = ReadByte();
      a.ServiceChoice = ReadByte();
      auto first = TagNumberAndValue();
      // Class and code may stand between an opening and a closing tag or follow bare. In the bare
      // form the tag just read already belongs to the class.
      if (first.Meta.IsOpeningOnly()) {
        auto c = TagNumberAndValue();
        a.Error.Class = static_cast<bacerr::ErrorClass>(Unsigned(c.Length));
        auto d = TagNumberAndValue();
        a.Error.Code = Unsigned(d.Length);
        auto close = TagNumber();
        // The check of err_ comes first so that data cut short is reported as such and not as a
        // wrong tag.
        if (!err_ && !close.second.IsClosing()) return corvane::Fail(ErrorWrongTagType(kTagClosing));
      } else {
        a.Error.Class = static_cast<bacerr::ErrorClass>(Unsigned(first.Length));
        auto d = TagNumberAndValue();
        a.Error.Code = Unsigned(d.Length);
      }
      break;
    }
    case kRejectPDU: return corvane::Fail("Rejected");
    case kAbortPDU: return corvane::Fail("Aborted");
    default: return Failf("Unknown PDU type:{}", a.DataType);
  }
  return Sticky();
}

std::pair<uint8_t, TagMeta> Decoder::TagNumber() {
  const TagMeta meta{ReadByte()};
  if (meta.IsExtendedTagNumber()) return {ReadByte(), meta};
  return {static_cast<uint8_t>(meta.Raw >> 4), meta};
}

// Lengths 0 to 4 stand in the low three bits, and 5 means that more octets follow. 6 and 7 mark
// opening and closing tags, which have no length and give 0.
uint32_t Decoder::Value(TagMeta meta) {
  const uint8_t l = meta.Raw & 0x07;
  if (l < 5) return l;
  if (l > 5) return 0;
  const uint8_t b = ReadByte();
  if (b == 254) return U16();
  if (b == 255) return U32();
  return b;
}

TagInfo Decoder::TagNumberAndValue() {
  // The number has to be read first, because an extended number stands before an extended length.
  auto [n, meta] = TagNumber();
  return TagInfo{n, meta, Value(meta)};
}

uint32_t Decoder::Unsigned(uint32_t length) {
  // A length outside 1 to 4 gives 0, consumes nothing and sets no error.
  if (length < 1 || length > 4 || !Need(length)) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = v << 8 | ReadByte();
  return v;
}

int32_t Decoder::Signed(uint32_t length) {
  if (length < 1 || length > 4 || !Need(length)) return 0;
  uint32_t v = Unsigned(length);
  // Moves the sign bit to the top so that the shift back extends it: FF 38 becomes 0xFF380000 and
  // then -200.
  const unsigned shift = 32 - 8 * length;
  return static_cast<int32_t>(v << shift) >> shift;
}

btypes::ObjectID Decoder::ObjectId() {
  const uint32_t v = U32();
  return btypes::ObjectID{static_cast<ObjectType>(v >> 22), v & 0x3FFFFF};
}

namespace {
// Expects a code point up to 0x10FFFF that is no surrogate, which DecodeUCS2 ensures. 0x20AC
// becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UCS-2 as UTF-16, most significant octet first.
std::optional<std::string> DecodeUCS2(const Octets& in) {
  if (in.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 2) {
    uint32_t u = static_cast<uint32_t>(in[i] << 8 | in[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate at the end of the text has no partner, so the whole string is refused.
      if (i + 3 >= in.size()) return std::nullopt;
      const uint32_t lo = static_cast<uint32_t>(in[i + 2] << 8 | in[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Passes over the low half, on top of the loop's own step.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUTF8(out, u);
  }
  return out;
}

// BACnet sends bit 0 of a bit string in the top bit of an octet; mirrored, it lands in the lowest
// bit, so 0xA0 becomes 0x05.
uint8_t ByteReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}
}  // namespace

// The length is that of the text alone, without the character-set octet read here.
Result<std::string> Decoder::String(uint32_t length) {
  const uint8_t charset = ReadByte();
  if (err_) return std::unexpected(*err_);
  if (charset == 0) {
    Octets b = Read(length);
    if (err_) return std::unexpected(*err_);
    return std::string(b.begin(), b.end());
  }
  if (charset == 4) {
    Octets b = Read(length);
    if (err_) return std::unexpected(*err_);
    auto s = DecodeUCS2(b);
    if (!s) return Failf("unable to decode string format characterUCS2{}", 4);
    return *s;
  }
  return Failf("unsupported string format {}", charset);
}

Octets Decoder::OctetString(uint32_t length) { return Read(length); }

std::optional<btypes::BitString> Decoder::BitString(int64_t length) {
  if (length <= 0) return std::nullopt;
  const Octets b = Read(static_cast<size_t>(length));
  btypes::BitString bs;
  bs.Value.assign(15, 0);
  // Must come before the subtraction below, which would wrap around for the empty result of a
  // failed read.
  if (err_) return bs;
  const size_t data_octets = b.size() - 1;
  // A longer string is consumed, but its bits are not stored.
  if (data_octets <= 15) {
    for (size_t i = 0; i < data_octets; ++i) bs.Value[i] = ByteReverseBits(b[i + 1]);
    // The first octet counts the unused bits at the end: 05 A0 holds 8 - 5 = 3 bits, stored as
    // 0x05.
    const int used = static_cast<int>(data_octets * 8) - (b[0] & 0x07);
    bs.BitUsed = static_cast<uint8_t>(used < 0 ? 0 : used);
  }
  return bs;
}

btypes::Date Decoder::Date(int64_t length) {
  btypes::Date d;
  if (length < 1) return d;
  // Takes the full stated length, even beyond four octets, so that the next read starts behind
  // this value.
  const Octets b = Read(static_cast<size_t>(length));
  if (err_ || b.size() < 4) return d;
  // The year counts from 1900, so 124 is 2024; 255 means unspecified and is kept as it is.
  d.Year = b[0] == 255 ? 255 : 1900 + b[0];
  d.Month = b[1];
  d.Day = b[2];
  d.DayOfWeek = b[3];
  return d;
}

btypes::Time Decoder::Time(int64_t length) {
  btypes::Time t;
  if (length < 1) return t;
  const Octets b = Read(static_cast<size_t>(length));
  if (err_ || b.size() < 4) return t;  // a short time leaves the fields zero
  t.Hour = b[0];
  t.Minute = b[1];
  t.Second = b[2];
  // The octet holds hundredths of a second: 25 becomes 250 ms.
  t.Millisecond = b[3] * 10;
  return t;
}

// Takes the type from the caller instead of the data, so it also serves context tags once
// TagTypeInContext has named their type.
Result<PropertyValue> Decoder::AppDataOfTag(uint8_t tag, uint32_t length) {
  PropertyValue v;
  switch (tag) {
    case 0: return PropertyValue(Null{});
    // The length field is the value itself, so no octet is read.
    case 1: v = length > 0; break;
    case 2: v = Unsigned(length); break;
    case 3: v = Signed(length); break;
    // Reals, doubles and object IDs have a fixed size and are read without regard to the stated
    // length.
    case 4: v = std::bit_cast<float>(U32()); break;
    case 5: {
      const uint64_t hi = U32();
      const uint64_t lo = U32();
      v = std::bit_cast<double>(hi << 32 | lo);
      break;
    }
    case 6: v = btypes::OctetString{OctetString(length)}; break;
    case 7: {
      // The length counts the character-set octet; a string without one is malformed.
      if (length == 0) return corvane::Fail("character string without character set");
      auto s = String(length - 1);
      if (!s) return std::unexpected(s.error());
      v = std::move(*s);
      break;
    }
    case 8: v = BitString(length); break;
    case 9: v = Unsigned(length); break;
    case 10: v = Date(length); break;
    case 11: v = Time(length); break;
    case 12: v = ObjectId(); break;
    default: return Failf("Unsupported tag: {}", tag);
  }
  // Catches short data in the branches above, whose reads only set err_ and go on with zeros.
  if (err_) return std::unexpected(*err_);
  return v;
}

Result<PropertyValue> Decoder::AppData() {
  auto t = TagNumberAndValue();
  if (err_) return std::unexpected(*err_);
  return AppDataOfTag(t.Number, t.Length);
}

}  // namespace corvane::protocol::bacnet::encoding
