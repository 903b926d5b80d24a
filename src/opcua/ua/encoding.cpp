/*
 * Writes and reads the built-in OPC UA types whose wire form depends on their content, such as
 * node ids, variants, data values and diagnostics. Several begin with a byte of type or flag bits
 * that says which parts follow, so a writer and its reader must change together, in both bits and
 * order. A decoding error is remembered by Decoder, and later reads then yield zeros or empty
 * values, which is why the readers seldom check between fields. The readers of types that can nest
 * pair Enter with Leave to bound the depth.
 */
#include "opcua/ua/encoding.h"

namespace corvane::opcua::ua {

// The first three parts are numbers and go out lowest byte first; data4 is a plain run of eight
// bytes and keeps its order.
void Encoder::Write(const Guid& g) {
  Write(g.data1);
  Write(g.data2);
  Write(g.data3);
  Raw(g.data4.data(), 8);
}

// Picks the shortest form that holds a numeric id. Namespace 0 with id 85 takes two bytes, 00 55;
// namespace 2 with id 1001 takes four, 01 02 E9 03; id 70000 does not fit 16 bits and takes the
// full form. flags goes into the top two bits of the first byte, which the form numbers leave
// free.
void Encoder::WriteNodeId(const NodeId& n, uint8_t flags) {
  switch (n.type) {
    case IdType::Numeric:
      if (n.ns == 0 && n.numeric <= 0xFF) {
        U8(0x00 | flags);
        U8(static_cast<uint8_t>(n.numeric));
      } else if (n.ns <= 0xFF && n.numeric <= 0xFFFF) {
        U8(0x01 | flags);
        U8(static_cast<uint8_t>(n.ns));
        Write(static_cast<uint16_t>(n.numeric));
      } else {
        U8(0x02 | flags);
        Write(n.ns);
        Write(n.numeric);
      }
      return;
    case IdType::String:
      U8(0x03 | flags);
      Write(n.ns);
      Write(n.text);
      return;
    case IdType::Guid:
      U8(0x04 | flags);
      Write(n.ns);
      Write(n.guid);
      return;
    case IdType::Opaque:
      U8(0x05 | flags);
      Write(n.ns);
      Write(ByteString(n.text));
      return;
  }
}

void Encoder::Write(const ExpandedNodeId& n) {
  // The two flags tell the reader which parts follow the node id. With a URI and a server index
  // both set they make 0xC0, so namespace 0, id 85 starts with C0 55, then the URI, then the
  // index. Server index 0 counts as absent.
  uint8_t flags = (n.namespace_uri.empty() ? 0 : 0x80) | (n.server_index ? 0x40 : 0);
  WriteNodeId(n.node, flags);
  if (flags & 0x80) Write(n.namespace_uri);
  if (flags & 0x40) Write(n.server_index);
}

void Encoder::Write(const LocalizedText& t) {
  // Empty parts are left out, so an empty text and a missing one look the same to the reader. With
  // both empty the value is the single byte 0.
  uint8_t mask = (t.locale.empty() ? 0 : 0x01) | (t.text.empty() ? 0 : 0x02);
  U8(mask);
  if (mask & 0x01) Write(t.locale);
  if (mask & 0x02) Write(t.text);
}

// The body length lets a reader that does not know the type skip over the body.
void Encoder::Write(const ExtensionObject& e) {
  Write(e.type_id);
  U8(static_cast<uint8_t>(e.encoding));
  if (e.encoding != ExtensionObject::Encoding::None) {
    // An empty body is a zero-length byte string here, never null.
    Write(static_cast<int32_t>(e.body.size()));
    Raw(e.body);
  }
}

void Encoder::Write(const DataValue& v) {
  // A good status (code 0) and zero picoseconds are left out and come back as those defaults. A
  // value with just a source timestamp beside it has mask 0x05.
  uint8_t mask = (v.value ? 0x01 : 0) | (v.status.code ? 0x02 : 0) | (v.source_timestamp ? 0x04 : 0) |
                 (v.server_timestamp ? 0x08 : 0) | (v.source_picoseconds ? 0x10 : 0) |
                 (v.server_picoseconds ? 0x20 : 0);
  U8(mask);
  if (mask & 0x01) Write(*v.value);
  if (mask & 0x02) Write(v.status);
  if (mask & 0x04) Write(*v.source_timestamp);
  // Wire order is not bit order: the source picoseconds (0x10) come before the server timestamp
  // (0x08), so that each timestamp is followed by its own fraction. The reader has the same order.
  if (mask & 0x10) Write(v.source_picoseconds);
  if (mask & 0x08) Write(*v.server_timestamp);
  if (mask & 0x20) Write(v.server_picoseconds);
}

// Writes the content without its type, which the caller has already written once, for a single
// value or for a whole array.
void Encoder::WriteScalar(const Scalar& s) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An empty scalar has no bytes; its type byte says it all. Boxed types are unwrapped
        // first, since it is the value inside that has a Write overload.
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (std::is_same_v<T, Box<DataValue>> || std::is_same_v<T, Box<Variant>> ||
                             std::is_same_v<T, Box<DiagnosticInfo>>) {
          Write(*x);
        } else {
          Write(x);
        }
      },
      s);
}

void Encoder::Write(const Variant& v) {
  if (!v.is_array) {
    // The position of the alternative inside Scalar is used as the type id, so the alternatives
    // must stay in the order of BuiltinType, or readers will take the value for another type.
    U8(static_cast<uint8_t>(v.value.index()));
    WriteScalar(v.value);
    return;
  }
  // A 2 by 3 array of Int32 (type 6) starts with 6 | 0x80 | 0x40 = 0xC6, then the length 6, the
  // six values, and the dimensions as an array of their own. Elements are not checked against
  // array_type, so the caller must keep them of that one type.
  U8(static_cast<uint8_t>(v.array_type) | 0x80 | (v.dimensions.empty() ? 0 : 0x40));
  Write(static_cast<int32_t>(v.array.size()));
  for (const auto& s : v.array) WriteScalar(s);
  if (!v.dimensions.empty()) Write(v.dimensions);
}

void Encoder::Write(const DiagnosticInfo& d) {
  // The bits record presence, not content: a field that is set to zero or to an empty string is
  // still written.
  uint8_t mask = (d.symbolic_id ? 0x01 : 0) | (d.namespace_uri ? 0x02 : 0) | (d.localized_text ? 0x04 : 0) |
                 (d.locale ? 0x08 : 0) | (d.additional_info ? 0x10 : 0) | (d.inner_status ? 0x20 : 0) |
                 (d.inner ? 0x40 : 0);
  U8(mask);
  if (d.symbolic_id) Write(*d.symbolic_id);
  if (d.namespace_uri) Write(*d.namespace_uri);
  // The locale (0x08) goes ahead of the localized text (0x04), against the order of their bits.
  if (d.locale) Write(*d.locale);
  if (d.localized_text) Write(*d.localized_text);
  if (d.additional_info) Write(*d.additional_info);
  if (d.inner_status) Write(*d.inner_status);
  // Writes the nested diagnostics by recursion, behind the outer one's own fields. The first star
  // opens the optional, the second the box.
  if (d.inner) Write(**d.inner);
}

// Lengths -1 (null) and 0 both give an empty string; anything lower is an error. The length is
// checked against the limit before bytes are taken.
void Decoder::Bytes(std::string& s) {
  int32_t n = 0;
  Read(n);
  s.clear();
  if (!Ok() || n <= 0) {
    if (n < -1) Fail("negative string length");
    return;
  }
  if (static_cast<uint32_t>(n) > lim_.max_string_length) return Fail("string length over the limit");
  auto v = Take(static_cast<size_t>(n));
  s.assign(v.data(), v.size());
}

void Decoder::Read(Guid& g) {
  Read(g.data1);
  Read(g.data2);
  Read(g.data3);
  auto b = Take(8);
  // After a failed Take the view holds no bytes, so copying eight from it must be skipped.
  if (Ok()) std::memcpy(g.data4.data(), b.data(), 8);
}

// Splits the first byte into the form (low six bits) and the two flags, which are handed back for
// the caller to accept or refuse.
void Decoder::ReadNodeId(NodeId& n, uint8_t& flags) {
  uint8_t enc = U8();
  flags = enc & 0xC0;
  // Clears what a reused object held before. The numeric forms below rely on this for the type as
  // well, since they do not set it.
  n = NodeId();
  switch (enc & 0x3F) {
    case 0x00: n.numeric = U8(); break;
    case 0x01:
      n.ns = U8();
      n.numeric = Le<uint16_t>();
      break;
    case 0x02:
      Read(n.ns);
      Read(n.numeric);
      break;
    case 0x03:
      Read(n.ns);
      n.type = IdType::String;
      Read(n.text);
      break;
    case 0x04:
      Read(n.ns);
      n.type = IdType::Guid;
      Read(n.guid);
      break;
    case 0x05:
      Read(n.ns);
      n.type = IdType::Opaque;
      Bytes(n.text);
      break;
    default: Fail("unknown node id encoding");
  }
}

// Both optional parts are reset first, so a reused object does not keep a URI or server index that
// the message lacks.
void Decoder::Read(ExpandedNodeId& n) {
  uint8_t flags = 0;
  ReadNodeId(n.node, flags);
  n.namespace_uri.clear();
  n.server_index = 0;
  if (flags & 0x80) Read(n.namespace_uri);
  if (flags & 0x40) Read(n.server_index);
}

void Decoder::Read(LocalizedText& t) {
  uint8_t mask = U8();
  t = LocalizedText();
  if (mask & 0x01) Read(t.locale);
  if (mask & 0x02) Read(t.text);
}

void Decoder::Read(ExtensionObject& e) {
  if (!Enter()) return;
  Read(e.type_id);
  uint8_t enc = U8();
  e.body.clear();
  if (enc > 2) {
    // Depth is given back before the failure is reported, so the count stays balanced on this path
    // too.
    Leave();
    return Fail("unknown extension object encoding");
  }
  e.encoding = static_cast<ExtensionObject::Encoding>(enc);
  // The body stays as raw bytes and is decoded later, if at all, through Unpack, which starts a
  // new decoder with its own depth count.
  if (enc != 0) Bytes(e.body);
  Leave();
}

void Decoder::Read(DataValue& v) {
  if (!Enter()) return;
  uint8_t mask = U8();
  v = DataValue();
  if (mask & 0x01) {
    v.value.emplace();
    Read(*v.value);
  }
  if (mask & 0x02) Read(v.status);
  // The timestamps are created empty and then filled in place, so an absent one stays unset and
  // can be told from a zero one.
  if (mask & 0x04) Read(v.source_timestamp.emplace());
  if (mask & 0x10) Read(v.source_picoseconds);
  if (mask & 0x08) Read(v.server_timestamp.emplace());
  if (mask & 0x20) Read(v.server_picoseconds);
  Leave();
}

// Turns a type id known at run time into a typed read. After a failed read s may hold a zero or
// empty value of that type, so callers must look at Ok before using it.
void Decoder::ReadScalar(BuiltinType t, Scalar& s) {
  auto get = [&]<typename T>() {
    T x{};
    Read(x);
    s = std::move(x);
  };
  switch (t) {
    case BuiltinType::Null: s = std::monostate{}; break;
    case BuiltinType::Boolean: get.operator()<bool>(); break;
    case BuiltinType::SByte: get.operator()<int8_t>(); break;
    case BuiltinType::Byte: get.operator()<uint8_t>(); break;
    case BuiltinType::Int16: get.operator()<int16_t>(); break;
    case BuiltinType::UInt16: get.operator()<uint16_t>(); break;
    case BuiltinType::Int32: get.operator()<int32_t>(); break;
    case BuiltinType::UInt32: get.operator()<uint32_t>(); break;
    case BuiltinType::Int64: get.operator()<int64_t>(); break;
    case BuiltinType::UInt64: get.operator()<uint64_t>(); break;
    case BuiltinType::Float: get.operator()<float>(); break;
    case BuiltinType::Double: get.operator()<double>(); break;
    case BuiltinType::String: get.operator()<std::string>(); break;
    case BuiltinType::DateTime: get.operator()<DateTime>(); break;
    case BuiltinType::Guid: get.operator()<Guid>(); break;
    case BuiltinType::ByteString: get.operator()<ByteString>(); break;
    case BuiltinType::XmlElement: get.operator()<XmlElement>(); break;
    case BuiltinType::NodeId: get.operator()<NodeId>(); break;
    case BuiltinType::ExpandedNodeId: get.operator()<ExpandedNodeId>(); break;
    case BuiltinType::StatusCode: get.operator()<StatusCode>(); break;
    case BuiltinType::QualifiedName: get.operator()<QualifiedName>(); break;
    case BuiltinType::LocalizedText: get.operator()<LocalizedText>(); break;
    case BuiltinType::ExtensionObject: get.operator()<ExtensionObject>(); break;
    // The three types that can contain themselves live in a Box, so each is read into the boxed
    // object and the box is then moved into the scalar.
    case BuiltinType::DataValue: {
      Box<DataValue> b;
      Read(*b);
      s = std::move(b);
      break;
    }
    case BuiltinType::Variant: {
      Box<Variant> b;
      Read(*b);
      s = std::move(b);
      break;
    }
    case BuiltinType::DiagnosticInfo: {
      Box<DiagnosticInfo> b;
      Read(*b);
      s = std::move(b);
      break;
    }
    default: Fail("unknown built-in type " + std::to_string(static_cast<int>(t)));
  }
}

// The first byte holds the type in its low six bits, 0x80 for an array and 0x40 for dimensions.
// 0xC6 is thus an Int32 array with dimensions. Depth is counted because an array of variants or a
// boxed value leads back here.
void Decoder::Read(Variant& v) {
  if (!Enter()) return;
  uint8_t mask = U8();
  v = Variant();
  auto type = static_cast<BuiltinType>(mask & 0x3F);
  // 25 is the id of DiagnosticInfo, the highest built-in type, while six bits can carry up to 63.
  if (static_cast<uint8_t>(type) > 25) {
    Leave();
    return Fail("unknown variant type");
  }
  if (!(mask & 0x80)) {
    if (mask & 0x40) {
      Leave();
      return Fail("dimensions on a scalar variant");
    }
    // A variant may not directly hold a variant.
    if (type == BuiltinType::Variant) {
      Leave();
      return Fail("variant holding a scalar variant");
    }
    ReadScalar(type, v.value);
    Leave();
    return;
  }
  v.is_array = true;
  v.array_type = type;
  int32_t n = 0;
  Read(n);
  if (n < -1) {
    Leave();
    return Fail("negative array length");
  }
  // Null (-1) and empty (0) arrays both stay an empty array here; is_array still tells them from a
  // null scalar.
  if (n > 0) {
    if (static_cast<uint32_t>(n) > lim_.max_array_length) {
      Leave();
      return Fail("array length over the limit");
    }
    // Every element takes at least one byte; null elements take none and are refused.
    if (type == BuiltinType::Null || static_cast<size_t>(n) > Remaining()) {
      Leave();
      return Fail("array longer than the message");
    }
    v.array.resize(static_cast<size_t>(n));
    for (auto& s : v.array) {
      // Stops at the first broken element instead of walking through the rest of a large array.
      if (!Ok()) break;
      ReadScalar(type, s);
    }
  }
  if (mask & 0x40) {
    Read(v.dimensions);
    // The product of the dimensions must equal the number of elements: 2 and 3 go with 6. Leaving
    // the loop once the product passes the array limit keeps it from growing without bound, and
    // still ends in the mismatch error, since the array itself is within that limit.
    int64_t total = 1;
    for (int32_t d : v.dimensions) {
      if (d < 0) {
        Leave();
        return Fail("negative array dimension");
      }
      total *= d;
      if (total > static_cast<int64_t>(lim_.max_array_length)) break;
    }
    if (Ok() && total != static_cast<int64_t>(v.array.size())) {
      Leave();
      return Fail("array dimensions do not match its length");
    }
  }
  Leave();
}

void Decoder::Read(DiagnosticInfo& d) {
  if (!Enter()) return;
  uint8_t mask = U8();
  d = DiagnosticInfo();
  if (mask & 0x01) Read(d.symbolic_id.emplace());
  if (mask & 0x02) Read(d.namespace_uri.emplace());
  if (mask & 0x08) Read(d.locale.emplace());
  if (mask & 0x04) Read(d.localized_text.emplace());
  if (mask & 0x10) Read(d.additional_info.emplace());
  if (mask & 0x20) Read(d.inner_status.emplace());
  if (mask & 0x40) {
    d.inner.emplace();
    // Recursion follows the nesting in the message, so a long chain of inner diagnostics is
    // stopped by Enter and not by the stack running out.
    Read(**d.inner);
  }
  Leave();
}

}  // namespace corvane::opcua::ua
