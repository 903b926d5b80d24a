// OPC UA binary encoding (Part 6 5.2): little-endian writer and a bounded reader. Structures list
// their fields once with UA_FIELDS and are encoded and decoded from that list.
#pragma once
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/ua/types.h"

namespace corvane::opcua::ua {

// Declares the fields of a structure, in wire order.
#define UA_FIELDS(...)                                       \
  template <typename F_>                                     \
  void VisitFields(F_&& f_) {                                \
    f_(__VA_ARGS__);                                         \
  }                                                          \
  template <typename F_>                                     \
  void VisitFields(F_&& f_) const {                          \
    f_(__VA_ARGS__);                                         \
  }

// Holds for types that declare their fields with UA_FIELDS. It steers them to the overloads that
// walk the field list, so that they need no code of their own.
template <typename T>
concept Structure = requires(T& t) { t.VisitFields([](auto&...) {}); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Appends values to a string, either its own or one given by the caller. There is one Write
// overload per wire type, so the declared C++ type of a field decides its encoding: changing a
// field from int32_t to int64_t changes the message.
class Encoder {
 public:
  Encoder() = default;
  // Appends behind whatever out already holds, and Size counts those earlier bytes too. The string
  // must outlive the encoder.
  explicit Encoder(std::string& out) : out_(&out) {}

  std::string& Out() { return *out_; }
  size_t Size() const { return out_->size(); }

  // Adds bytes as they are, without a length in front; a reader has to know the count from
  // elsewhere.
  void Raw(const void* p, size_t n) { out_->append(static_cast<const char*>(p), n); }
  void Raw(std::string_view s) { out_->append(s); }

  void Write(bool v) { U8(v ? 1 : 0); }
  void Write(int8_t v) { U8(static_cast<uint8_t>(v)); }
  void Write(uint8_t v) { U8(v); }
  // Signed values go through the unsigned type of the same width, which keeps their bits: -2
  // becomes FE FF.
  void Write(int16_t v) { Le(static_cast<uint16_t>(v)); }
  void Write(uint16_t v) { Le(v); }
  void Write(int32_t v) { Le(static_cast<uint32_t>(v)); }
  void Write(uint32_t v) { Le(v); }
  void Write(int64_t v) { Le(static_cast<uint64_t>(v)); }
  void Write(uint64_t v) { Le(v); }
  void Write(float v) {
    uint32_t u;
    // Copies the bit pattern, since a cast would convert the number: 1.0f must go out as
    // 0x3F800000 and not as 1.
    std::memcpy(&u, &v, 4);
    Le(u);
  }
  void Write(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    Le(u);
  }
  void Write(const std::string& s) { Bytes(s); }
  void Write(const ByteString& s) { Bytes(s); }
  void Write(const XmlElement& s) { Bytes(s); }
  void Write(const DateTime& v) { Write(v.ticks); }
  void Write(StatusCode v) { Le(v.code); }
  void Write(const Guid& g);
  void Write(const NodeId& n) { WriteNodeId(n, 0); }
  void Write(const ExpandedNodeId& n);
  void Write(const QualifiedName& q) {
    Write(q.ns);
    Write(q.name);
  }
  void Write(const LocalizedText& t);
  void Write(const ExtensionObject& e);
  void Write(const DataValue& v);
  void Write(const Variant& v);
  void Write(const DiagnosticInfo& d);
  void WriteScalar(const Scalar& s);

  // Enumerations travel as 32-bit integers whatever their underlying type is.
  template <typename E>
    requires std::is_enum_v<E>
  void Write(E e) {
    Write(static_cast<int32_t>(e));
  }
  // An empty vector is written with length 0, unlike an empty string, which is written as null.
  template <typename T>
  void Write(const std::vector<T>& v) {
    Write(static_cast<int32_t>(v.size()));
    for (const auto& x : v) Write(x);
  }
  // vector<bool> packs its elements and has no real bool objects to refer to, so it gets its own
  // loop; each element takes a full byte on the wire.
  void Write(const std::vector<bool>& v) {
    Write(static_cast<int32_t>(v.size()));
    for (bool x : v) Write(x);
  }
  // Writes the fields in the order they are listed, with nothing between them: no names, count or
  // length. Reordering the list changes the wire format.
  template <Structure T>
  void Write(const T& s) {
    s.VisitFields([this](const auto&... f) { (Write(f), ...); });
  }
  template <typename T>
  void Write(const std::optional<T>& o) = delete;  // optional fields are handled by their owners

  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  // Shifting out one byte at a time gives lowest byte first on any machine: 1001 (0x03E9) becomes
  // E9 03.
  template <std::unsigned_integral U>
  void Le(U v) {
    char b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_->append(b, sizeof(U));
  }

 private:
  // An empty string is written as null, so the difference between the two does not survive a round
  // trip.
  void Bytes(std::string_view s) {
    if (s.empty()) {
      Write(int32_t{-1});  // null
      return;
    }
    Write(static_cast<int32_t>(s.size()));
    out_->append(s);
  }
  void WriteNodeId(const NodeId& n, uint8_t flags);
  std::string own_;
  std::string* out_ = &own_;
};

// Bounds on what a decoder accepts from the wire.
struct DecodeLimits {
  // Applies to each string or byte string by itself, not to their sum, and counts bytes rather
  // than characters.
  uint32_t max_string_length = 16 * 1024 * 1024;
  uint32_t max_array_length = 1024 * 1024;
  uint32_t max_depth = 32;  // nesting of variants, data values, diagnostics, extension objects
};

// Reads values from a buffer it does not own, so the buffer must outlive it. The first error is
// kept and moves the position to the end; later reads fail too and deliver zeros or empty values.
// A caller can therefore read many fields and test Ok once, before using them.
class Decoder {
 public:
  Decoder(std::string_view data, DecodeLimits limits = {}) : p_(data.data()), n_(data.size()), lim_(limits) {}

  bool Ok() const { return err_.empty(); }
  const std::string& ErrorText() const { return err_; }
  size_t Position() const { return pos_; }
  // Also 0 after an error, so a zero here means that everything was consumed only if Ok holds as
  // well.
  size_t Remaining() const { return Ok() ? n_ - pos_ : 0; }
  std::string_view Rest() const { return Ok() ? std::string_view(p_ + pos_, n_ - pos_) : std::string_view(); }
  // The first reason wins, as later ones merely follow from it. why must not be empty, because an
  // empty text is what Ok takes for success.
  void Fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
    pos_ = n_;
  }
  const DecodeLimits& Limits() const { return lim_; }

  void Read(bool& v) { v = U8() != 0; }
  void Read(int8_t& v) { v = static_cast<int8_t>(U8()); }
  void Read(uint8_t& v) { v = U8(); }
  void Read(int16_t& v) { v = static_cast<int16_t>(Le<uint16_t>()); }
  void Read(uint16_t& v) { v = Le<uint16_t>(); }
  void Read(int32_t& v) { v = static_cast<int32_t>(Le<uint32_t>()); }
  void Read(uint32_t& v) { v = Le<uint32_t>(); }
  void Read(int64_t& v) { v = static_cast<int64_t>(Le<uint64_t>()); }
  void Read(uint64_t& v) { v = Le<uint64_t>(); }
  void Read(float& v) {
    uint32_t u = Le<uint32_t>();
    std::memcpy(&v, &u, 4);
  }
  void Read(double& v) {
    uint64_t u = Le<uint64_t>();
    std::memcpy(&v, &u, 8);
  }
  void Read(std::string& s) { Bytes(s); }
  void Read(ByteString& s) { Bytes(s); }
  void Read(XmlElement& s) { Bytes(s); }
  void Read(DateTime& v) { Read(v.ticks); }
  void Read(StatusCode& v) { v.code = Le<uint32_t>(); }
  void Read(Guid& g);
  void Read(NodeId& n) {
    uint8_t flags = 0;
    ReadNodeId(n, flags);
    // The two top bits announce a URI or server index, which a plain node id has no room for.
    // Ignoring them would leave those bytes to be read as the next field.
    if (Ok() && (flags & 0xC0)) Fail("node id with expanded flags");
  }
  void Read(ExpandedNodeId& n);
  void Read(QualifiedName& q) {
    Read(q.ns);
    Read(q.name);
  }
  void Read(LocalizedText& t);
  void Read(ExtensionObject& e);
  void Read(DataValue& v);
  void Read(Variant& v);
  void Read(DiagnosticInfo& d);
  void ReadScalar(BuiltinType t, Scalar& s);

  // The number is converted without a check, so a value outside the named enumerators can come
  // through and users of the field must allow for it.
  template <typename E>
    requires std::is_enum_v<E>
  void Read(E& e) {
    int32_t v = 0;
    Read(v);
    e = static_cast<E>(v);
  }
  // Replaces the old content. A length of -1 or 0 gives an empty vector, and the loop ends at the
  // first bad element, leaving the others at their defaults.
  template <typename T>
  void Read(std::vector<T>& v) {
    int32_t n = ArrayLength();
    v.clear();
    if (n <= 0) return;
    // Each element takes at least one byte, so a length past the rest is malformed at once.
    if (static_cast<size_t>(n) > Remaining()) return Fail("array longer than the message");
    v.resize(static_cast<size_t>(n));
    for (auto& x : v) {
      if (!Ok()) break;
      Read(x);
    }
  }
  void Read(std::vector<bool>& v) {
    int32_t n = ArrayLength();
    v.clear();
    if (n <= 0) return;
    if (static_cast<size_t>(n) > Remaining()) return Fail("array longer than the message");
    // Adds bits one by one because the packed elements cannot be bound to a bool reference, as the
    // general version does.
    for (int32_t i = 0; i < n && Ok(); ++i) v.push_back(U8() != 0);
  }
  // Fills the fields in the same order as the writer, from the same list. The comma fold
  // guarantees left to right.
  template <Structure T>
  void Read(T& s) {
    s.VisitFields([this](auto&... f) { (Read(f), ...); });
  }

  uint8_t U8() {
    if (pos_ + 1 > n_) {
      Fail("message ends inside a value");
      return 0;
    }
    return static_cast<uint8_t>(p_[pos_++]);
  }
  // Checks that the whole value is there before touching it, then builds it up from the lowest
  // byte: E9 03 gives 0xE9 + (0x03 << 8) = 1001. The inner cast to uint8_t stops a negative char
  // from filling the higher bits.
  template <std::unsigned_integral U>
  U Le() {
    if (pos_ + sizeof(U) > n_) {
      Fail("message ends inside a value");
      return 0;
    }
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<uint8_t>(p_[pos_ + i])) << (8 * i);
    pos_ += sizeof(U);
    return v;
  }
  std::string_view Take(size_t n) {
    // Compared with what is left, not as pos_ + n, so that a huge n cannot wrap around. pos_ never
    // exceeds n_, so the subtraction cannot wrap either.
    if (n > n_ - pos_) {
      Fail("message ends inside a value");
      return {};
    }
    std::string_view s(p_ + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  // Returns -1 for a null array and 0 after an error, so callers can treat anything not above zero
  // as empty. Lengths below -1 and above the limit are errors.
  int32_t ArrayLength() {
    int32_t n = 0;
    Read(n);
    if (!Ok()) return 0;
    if (n < -1) {
      Fail("negative array length");
      return 0;
    }
    if (n > 0 && static_cast<uint32_t>(n) > lim_.max_array_length) {
      Fail("array length over the limit");
      return 0;
    }
    return n;
  }
  void Bytes(std::string& s);
  void ReadNodeId(NodeId& n, uint8_t& flags);
  // Call on entering a type that can nest, and call Leave on the way out once this has returned
  // true. It keeps a message of deeply nested values from exhausting the stack.
  bool Enter() {
    if (++depth_ > lim_.max_depth) {
      Fail("nesting deeper than the limit");
      return false;
    }
    return true;
  }
  void Leave() { --depth_; }

  const char* p_;
  size_t n_;
  size_t pos_ = 0;
  DecodeLimits lim_;
  uint32_t depth_ = 0;
  std::string err_;
};

// Encodes one value into a new buffer.
template <typename T>
std::string Encode(const T& v) {
  std::string out;
  Encoder e(out);
  e.Write(v);
  return out;
}

// Decodes one value that must fill the buffer exactly.
template <typename T>
Result<T> Decode(std::string_view data, DecodeLimits limits = {}) {
  Decoder d(data, limits);
  T v{};
  d.Read(v);
  // The error test comes first because Remaining is 0 after a failure and could not reveal it.
  if (!d.Ok()) return Fail("decode: " + d.ErrorText());
  if (d.Remaining() != 0) return Fail("decode: trailing bytes");
  return v;
}

// Structures that travel inside an extension object name their binary encoding id.
template <typename T>
concept Encodable = Structure<T> && requires { T::kBinaryId; };

// Wraps a structure as encoded bytes plus the id a receiver needs to pick the type. The id is in
// namespace 0, so this suits types whose ids are defined there.
template <Encodable T>
ExtensionObject Pack(const T& v) {
  ExtensionObject e;
  e.type_id = NodeId(0, T::kBinaryId);
  e.encoding = ExtensionObject::Encoding::Binary;
  e.body = Encode(v);
  return e;
}

// Compares the encoding and the id and does not look at the body, so Unpack can still fail after
// this returns true.
template <Encodable T>
bool Is(const ExtensionObject& e) {
  return e.encoding == ExtensionObject::Encoding::Binary && e.type_id == NodeId(0, T::kBinaryId);
}

// Checks the type before decoding, since the bytes of another structure might decode without an
// error and give wrong values. The body must be used up exactly.
template <Encodable T>
Result<T> Unpack(const ExtensionObject& e, DecodeLimits limits = {}) {
  if (!Is<T>(e)) return Fail("extension object of another type: " + e.type_id.ToString());
  return Decode<T>(e.body, limits);
}

}  // namespace corvane::opcua::ua
