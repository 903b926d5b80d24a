// Service requests and their acknowledgements.
#include <fmt/format.h>

#include "protocol/bacnet/encoding/encoding.h"

namespace corvane::protocol::bacnet::encoding {

using namespace btypes;

namespace {
// ConfirmedHeader puts this into the header of each confirmed request, to tell the peer the
// largest APDU it may send back.
constexpr int kRequestMaxApdu = 1476;

// BinaryOutput and BinaryValue present values are written as Enumerated.
bool PointTypeBOBV(ObjectType type, PropertyType property) {
  // True makes AppData write Enumerated, and the value must then be an unsigned number or encoding
  // fails. WriteProperty is the caller.
  return (type == kBinaryOutput || type == kBinaryValue) && property == kPresentValue;
}
}  // namespace

// Must run before a service writes its parameters, since the encoder only appends. The octets stay
// in the buffer even if the parameters are refused later.
void Encoder::ConfirmedHeader(uint8_t invoke_id, ServiceConfirmed service) {
  btypes::APDU a;
  a.DataType = kConfirmedServiceRequest;
  a.MaxSegments = 0;
  a.MaxApdu = kRequestMaxApdu;
  a.InvokeID = invoke_id;
  a.ServiceChoice = service;
  (void)APDU(a);  // a confirmed request header cannot fail; write errors stay sticky
}

// The checks come before the first write, so a refused object adds no octets here. The refusal is
// only returned, not stored as the sticky error, so callers have to test this result themselves.
Result<uint8_t> Encoder::ReadPropertyHeader(uint8_t n, const btypes::Object& object) {
  if (object.ID.Type > kMaxObject) {
    return Failf("Object btypes is {} which must be less then {}", object.ID.Type, kMaxObject);
  }
  // Guards front() below, which is undefined on an empty vector.
  if (object.Properties.empty()) {
    return Failf("object {} carries no property to address", btypes::String(object.ID));
  }
  const Property& p = object.Properties.front();
  if (p.Type > kMaxPropertyID) {
    return Failf("Object btypes is {} which must be less then {}", p.Type, kMaxPropertyID);
  }
  ContextObjectID(n, object.ID.Type, object.ID.Instance);
  ContextUnsigned(static_cast<uint8_t>(n + 1), p.Type);
  // kArrayAll means the whole property and is expressed by leaving the tag out. The number n + 2
  // stays reserved, so later tags do not shift. With n = 0, object type 0, instance 1 and property
  // 85 give 0C 00 00 00 01 19 55; array index 3 would add 29 03.
  if (p.ArrayIndex != kArrayAll) ContextUnsigned(static_cast<uint8_t>(n + 2), p.ArrayIndex);
  return static_cast<uint8_t>(n + 3);
}

Result<> Encoder::ReadProperty(uint8_t invoke_id, const PropertyData& data) {
  ConfirmedHeader(invoke_id, kReadProperty);
  if (auto r = ReadPropertyHeader(0, data.Object); !r) return std::unexpected(r.error());
  return Sticky();
}

// Shared body of the two multiple-property requests. Context numbers start again at 0 inside
// opening tag 1, so 0 is the object outside it and the property inside it. Reading property 85 of
// object type 0, instance 1 gives 0C 00 00 00 01 1E 09 55 1F. Failures reach the caller only
// through the sticky error.
void Encoder::Objects(const std::vector<btypes::Object>& objects, bool with_values) {
  for (const auto& o : objects) {
    ContextObjectID(0, o.ID.Type, o.ID.Instance);
    OpeningTag(1);
    for (const auto& p : o.Properties) {
      ContextUnsigned(0, p.Type);
      if (p.ArrayIndex != kArrayAll) ContextUnsigned(1, p.ArrayIndex);
      if (with_values) {
        OpeningTag(2);
        (void)AppData(p.Data);
        ClosingTag(2);
        // Priority 0 stands for none given and is left out.
        if (p.Priority != 0) ContextUnsigned(3, p.Priority);
      }
    }
    ClosingTag(1);
  }
}

Result<> Encoder::ReadMultipleProperty(uint8_t invoke_id, const MultiplePropertyData& data) {
  ConfirmedHeader(invoke_id, kReadPropertyMultiple);
  Objects(data.Objects, false);
  return Sticky();
}

Result<> Encoder::WriteProperty(uint8_t invoke_id, const PropertyData& data) {
  ConfirmedHeader(invoke_id, kWriteProperty);
  if (auto r = ReadPropertyHeader(0, data.Object); !r) return std::unexpected(r.error());
  // Not empty here, because ReadPropertyHeader has already refused an object without properties.
  const Property& p = data.Object.Properties.front();
  OpeningTag(3);
  (void)AppData(p.Data, PointTypeBOBV(data.Object.ID.Type, p.Type));
  ClosingTag(3);
  if (p.Priority != 0) ContextUnsigned(4, p.Priority);
  return Sticky();
}

Result<> Encoder::WriteMultiProperty(uint8_t invoke_id, const MultiplePropertyData& data) {
  ConfirmedHeader(invoke_id, kWritePropertyMultiple);
  Objects(data.Objects, true);
  return Sticky();
}

// Unconfirmed requests have no invoke id, so the header is just these two octets and
// ConfirmedHeader is not used.
Result<> Encoder::WhoIs(int32_t low, int32_t high) {
  Byte(kUnconfirmedServiceRequest);
  Byte(kWhoIs);
  // Without a valid range every device is asked.
  if (low >= 0 && low < static_cast<int32_t>(kMaxInstance) && high >= 0 && high < static_cast<int32_t>(kMaxInstance)) {
    // The bounds are written as a pair or not at all; one bound out of range drops both. 10 to 20
    // becomes 09 0A 19 14.
    ContextUnsigned(0, static_cast<uint32_t>(low));
    ContextUnsigned(1, static_cast<uint32_t>(high));
  }
  return Sticky();
}

// The four values carry application tags, which tell their kind but not their role, so the order
// alone identifies them. Decoder::IAm reads them in the same order.
Result<> Encoder::IAm(const btypes::IAm& iam) {
  Byte(kUnconfirmedServiceRequest);
  Byte(kIAm);
  (void)AppData(iam.ID);
  (void)AppData(iam.MaxApdu);
  (void)AppData(iam.Segmentation);
  (void)AppData(iam.Vendor);
  return Sticky();
}

// ---- decoders ----

Result<> Decoder::ReadProperty(PropertyData& data) {
  // The shortest message is one tag octet and four octets of object identifier, then one tag octet
  // and one octet of property: 1 + 4 + 1 + 1 = 7.
  if (Len() < 7) return corvane::Fail("missing parameters");
  auto [tag, meta] = TagNumber();
  if (tag != 0) return corvane::Fail(ErrorIncorrectTag(0, tag));
  if (!meta.IsContextSpecific()) return Failf("tag {} should be context specific. {:x}", 0, meta.Raw);
  const ObjectID id = ObjectId();
  auto prop_tag = TagNumberAndValue();
  if (prop_tag.Number != 1) return corvane::Fail(ErrorIncorrectTag(1, prop_tag.Number));
  const PropertyType property = Unsigned(prop_tag.Length);

  // 1 matches neither the index tag 2 nor the value tag 3. A message that ends after the property
  // thus gives kArrayAll and a default value.
  uint8_t t = 1;
  TagMeta m;
  if (Len() > 0) std::tie(t, m) = TagNumber();
  uint32_t index = kArrayAll;
  if (t == 2) {
    index = Unsigned(Value(m));
    t = 0;
    if (Len() > 0) std::tie(t, m) = TagNumber();
  }
  PropertyValue value;
  if (t == 3) {
    ValueList values;
    // Stopping at one octet keeps AppData from taking the closing tag for a value. In 3E 44 42 90
    // 00 00 3F, one pass reads the five octets of the Real 72.0 and leaves 3F.
    while (Len() > 1) {  // the closing tag 3 is the last octet
      auto v = AppData();
      if (!v) return SetSticky(v.error());
      values.push_back(std::move(*v));
    }
    // A single value is stored bare; none or several become a ValueList.
    if (values.size() == 1) {
      value = std::move(values.front());
    } else {
      value = std::move(values);
    }
  }
  data.Object.ID = id;
  Property p;
  p.Type = property;
  p.ArrayIndex = index;
  p.Data = std::move(value);
  // Replaces whatever properties the caller's object held.
  data.Object.Properties = {std::move(p)};
  return Sticky();
}

// Makes a structural error sticky too, so later reads on this decoder do nothing.
Result<> Decoder::ReadMultiplePropertyAck(MultiplePropertyData& data) {
  if (auto r = ObjectsWithData(data.Objects); !r) return SetSticky(r.error());
  return Sticky();
}

// Appends to the vector without clearing it, and objects completed before a failure stay in it.
// Each object is context tag 0, opening tag 1, its results, closing tag 1.
Result<> Decoder::ObjectsWithData(std::vector<btypes::Object>& objects) {
  while (!err_ && Len() > 0) {
    auto head = TagNumberAndValue();
    if (head.Number != 0) return corvane::Fail(ErrorIncorrectTag(0, head.Number));
    if (!head.Meta.IsContextSpecific()) return corvane::Fail(ErrorWrongTagType(kTagContext));
    btypes::Object obj;
    obj.ID = ObjectId();
    auto [open_num, open_meta] = TagNumber();
    if (open_num != 1) return corvane::Fail(ErrorIncorrectTag(1, open_num));
    if (!open_meta.IsOpeningOnly()) return corvane::Fail(ErrorWrongTagType(kTagOpening));
    auto tag = TagNumberAndValue();
    // Has to come before the number test: a failed read gives tag 0, which would be reported as an
    // incorrect tag instead of end of data.
    if (err_) return Sticky();
    if (tag.Number != 2) return corvane::Fail(ErrorIncorrectTag(2, tag.Number));

    // Normally ends when the tag read at the bottom is closing tag 1, which consumes the end of
    // this object's list.
    while (!err_ && Len() > 0 && tag.Number == 2 && !tag.Meta.IsClosing()) {
      if (!tag.Meta.IsContextSpecific()) return corvane::Fail(ErrorWrongTagType(kTagContext));
      PropertyType property = Unsigned(tag.Length);
      auto [t, m] = TagNumber();
      while (!err_ && t == 2 && !m.IsClosing()) {  // an identifier without a result: the next one counts
        property = Unsigned(Value(m));
        std::tie(t, m) = TagNumber();
      }
      uint32_t index = kArrayAll;
      if (t == 3) {
        if (!m.IsContextSpecific()) return corvane::Fail(ErrorWrongTagType(kTagContext));
        index = Unsigned(Value(m));
        std::tie(t, m) = TagNumber();
      }
      if (err_) return Sticky();
      if (t == 4 && m.IsOpeningOnly()) {
        auto values = PropertyValues(property);
        if (!values) return std::unexpected(values.error());
        Property p;
        p.Type = property;
        p.ArrayIndex = index;
        p.Data = std::move(*values);
        obj.Properties.push_back(std::move(p));
      } else if (t == 5 && m.IsOpeningOnly()) {
        // An access error fails this property only; the others of the ack keep their values.
        uint32_t error_class = 0, error_code = 0;
        if (auto r = BacError(error_class, error_code); !r) return r;
        auto [close_num, close_meta] = TagNumber();
        if (err_) return Sticky();
        // BacError reads just the two values, so the closing tag 5 must be taken here before the
        // next property.
        if (close_num != 5 || !close_meta.IsClosing()) return corvane::Fail(ErrorWrongTagType(kTagClosing));
        Property p;
        p.Type = property;
        p.ArrayIndex = index;
        p.Error = APDUError{static_cast<bacerr::ErrorClass>(error_class), error_code};
        obj.Properties.push_back(std::move(p));
      } else {
        return corvane::Fail(ErrorIncorrectTag(4, t));
      }
      tag = TagNumberAndValue();
    }
    objects.push_back(std::move(obj));
  }
  return Sticky();
}

// Starts behind opening tag 4 and consumes the matching closing tag. Nested constructed values are
// flattened into one list.
Result<PropertyValue> Decoder::PropertyValues(PropertyType property) {
  ValueList values;
  int depth = 0;  // constructed elements open inside the value
  for (;;) {
    auto [num, meta] = TagNumber();
    if (err_) return std::unexpected(*err_);
    if (meta.IsClosing()) {
      // Inside a nested element a closing tag of whatever number only lowers the depth, so a
      // nested closing tag 4 does not end the value.
      if (depth > 0) {
        --depth;
        continue;
      }
      if (num == 4) break;
      continue;  // a stray closing tag inside the value
    }
    if (meta.IsOpeningOnly()) {
      if (num != 2) {
        ++depth;  // passed over; its primitives are read below
        continue;
      }
      // Opening tag 2 is read as a date and time pair: tag 10 fills the date, tag 11 the time,
      // others are skipped by length.
      DataTime dt;
      for (;;) {
        auto t = TagNumberAndValue();
        // Without this check truncated input would loop forever, since failed reads give tag 0
        // with length 0, which is never a closing tag.
        if (err_) return std::unexpected(*err_);
        if (t.Meta.IsClosing()) break;
        if (t.Number == 10) {
          dt.Date = Date(t.Length);
        } else if (t.Number == 11) {
          dt.Time = Time(t.Length);
        } else {
          Skip(t.Length);
        }
      }
      values.push_back(dt);
      continue;
    }
    const uint32_t length = Value(meta);
    Result<PropertyValue> v;
    if (meta.IsContextSpecific()) {
      // A context tag does not reveal the data type, so it is derived from the property and the
      // tag number.
      const uint8_t app = TagTypeInContext(property, num);
      // A context-tagged Boolean carries its value in a content octet.
      v = app == 1 ? Result<PropertyValue>(PropertyValue(Unsigned(length) != 0)) : AppDataOfTag(app, length);
    } else {
      v = AppDataOfTag(num, length);
    }
    if (!v) return std::unexpected(v.error());
    if (err_) return std::unexpected(*err_);
    values.push_back(std::move(*v));
  }
  if (values.size() == 1) return std::move(values.front());
  return PropertyValue(std::move(values));
}

// Reads two application-tagged values; 91 02 91 20 gives class 2 and code 32. The outputs are
// assigned only once both are known to be unsigned, so they are untouched on failure.
Result<> Decoder::BacError(uint32_t& error_class, uint32_t& error_code) {
  auto c = AppData();
  if (!c) return std::unexpected(c.error());
  auto d = AppData();
  if (!d) return std::unexpected(d.error());
  const auto* cu = c->As<uint32_t>();
  const auto* du = d->As<uint32_t>();
  if (!cu || !du) return corvane::Fail("receive bacnet error of unknown type");
  error_class = *cu;
  error_code = *du;
  return {};
}

Result<> Decoder::WhoIs(int32_t& low, int32_t& high) {
  if (Len() == 0) {
    // -1 marks a request without a range. Encoder::WhoIs treats negative bounds the same way and
    // writes none.
    low = high = -1;
    return {};
  }
  auto lo = TagNumberAndValue();
  if (err_) return Sticky();
  if (lo.Number != 0) return corvane::Fail(ErrorIncorrectTag(0, lo.Number));
  low = static_cast<int32_t>(Unsigned(lo.Length));
  auto hi = TagNumberAndValue();
  if (err_) return Sticky();
  if (hi.Number != 1) return corvane::Fail(ErrorIncorrectTag(1, hi.Number));
  high = static_cast<int32_t>(Unsigned(hi.Length));
  return Sticky();
}

Result<> Decoder::IAm(btypes::IAm& iam) {
  auto id = AppData();
  if (!id) return std::unexpected(id.error());
  // A value of another kind leaves the field as the caller set it, here and for the three below.
  if (const auto* o = id->As<ObjectID>()) iam.ID = *o;
  auto max_apdu = AppData();
  // Unlike the identifier, a failed read here does not return at once; only a sticky error reaches
  // the caller, through the last line.
  if (max_apdu) {
    if (const auto* u = max_apdu->As<uint32_t>()) iam.MaxApdu = *u;
  }
  auto seg = AppData();
  if (seg) {
    if (const auto* u = seg->As<uint32_t>()) iam.Segmentation = static_cast<Enumerated>(*u);
  }
  auto vendor = AppData();
  if (vendor) {
    if (const auto* u = vendor->As<uint32_t>()) iam.Vendor = *u;
  }
  return Sticky();
}

}  // namespace corvane::protocol::bacnet::encoding
