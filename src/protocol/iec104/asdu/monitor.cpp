// Getters of monitor-direction information objects.
#include "protocol/iec104/asdu/asdu.h"

namespace corvane::protocol::iec104::asdu {

namespace {

// Which time tag ends each object of a unit: none, the three-octet CP24Time2a or the seven-octet
// CP56Time2a.
enum class Tag { None, CP24, CP56 };

// Being noreturn, it lets TagOf end without a return value after its last list.
[[noreturn]] void Mismatch() { throw Fault(std::string(ErrTypeIDNotMatch)); }

// Does two jobs at once: it checks that the type belongs to the calling getter and picks the tag
// format. Getters call it before walking, so a foreign type throws even when the unit holds no
// objects.
Tag TagOf(TypeID t, std::initializer_list<TypeID> none, std::initializer_list<TypeID> cp24,
          std::initializer_list<TypeID> cp56) {
  for (auto x : none)
    if (x == t) return Tag::None;
  for (auto x : cp24)
    if (x == t) return Tag::CP24;
  for (auto x : cp56)
    if (x == t) return Tag::CP56;
  Mismatch();
}

Time ReadTag(ASDU& a, Tag tag) {
  switch (tag) {
    case Tag::None: return Time();
    case Tag::CP24: return a.DecodeCP24Time2a();
    case Tag::CP56: return a.DecodeCP56Time2a();
  }
  // Not reached for the three enumerators; it gives the function a return value after the switch.
  return Time();
}

// Walks the objects: the address of each (or the running address in sequence form), then the
// element through read(record, addr).
template <typename Rec, typename Read>
std::vector<Rec> Walk(ASDU& a, Read read) {
  std::vector<Rec> out;
  // Number is the object count from the unit's header; zero gives an empty vector and decodes
  // nothing.
  out.reserve(a.Variable.Number);
  InfoObjAddr addr = 0;
  for (int i = 0; i < a.Variable.Number; ++i) {
    // A sequence carries only its first address and the rest count up from it: three objects
    // starting at 100 become 100, 101 and 102. Otherwise each object brings its own. In both forms
    // read must consume exactly one object's octets, or every later one is decoded from the wrong
    // position.
    if (!a.Variable.IsSequence || i == 0) {
      addr = a.DecodeInfoObjAddr();
    } else {
      ++addr;
    }
    out.push_back(read(addr));
  }
  return out;
}

}  // namespace

std::vector<SinglePointInfo> GetSinglePoint(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_SP_NA_1}, {M_SP_TA_1}, {M_SP_TB_1});
  return Walk<SinglePointInfo>(a, [&](InfoObjAddr ioa) {
    uint8_t v = a.DecodeByte();
    // Bit 0 is the state, the high four bits the quality, and bits 1 to 3 are dropped: 0x91 gives
    // true with quality 0x90. The tag is read last because it closes the object.
    return SinglePointInfo{ioa, (v & 0x01) != 0, static_cast<QualityDescriptor>(v & 0xF0), ReadTag(a, tag)};
  });
}

std::vector<DoublePointInfo> GetDoublePoint(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_DP_NA_1}, {M_DP_TA_1}, {M_DP_TB_1});
  return Walk<DoublePointInfo>(a, [&](InfoObjAddr ioa) {
    uint8_t v = a.DecodeByte();
    // Two state bits here instead of one: 0x82 gives state 2 and quality 0x80.
    return DoublePointInfo{ioa, static_cast<DoublePoint>(v & 0x03), static_cast<QualityDescriptor>(v & 0xF0),
                           ReadTag(a, tag)};
  });
}

std::vector<StepPositionInfo> GetStepPosition(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_ST_NA_1}, {M_ST_TA_1}, {M_ST_TB_1});
  return Walk<StepPositionInfo>(a, [&](InfoObjAddr ioa) {
    // Value and quality are separate octets here; decoding them into locals in turn fixes the
    // reading order.
    StepPosition v = ParseStepPosition(a.DecodeByte());
    QualityDescriptor q = a.DecodeByte();
    return StepPositionInfo{ioa, v, q, ReadTag(a, tag)};
  });
}

std::vector<BitString32Info> GetBitString32(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_BO_NA_1}, {M_BO_TA_1}, {M_BO_TB_1});
  return Walk<BitString32Info>(a, [&](InfoObjAddr ioa) {
    uint32_t v = a.DecodeBitsString32();
    QualityDescriptor q = a.DecodeByte();
    return BitString32Info{ioa, v, q, ReadTag(a, tag)};
  });
}

std::vector<MeasuredValueNormalInfo> GetMeasuredValueNormal(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_ME_NA_1, M_ME_ND_1}, {M_ME_TA_1}, {M_ME_TD_1});
  // M_ME_ND_1 sends the value without a quality octet. Reading one anyway would eat into the next
  // object, so quality is set to 0 for that type.
  bool has_qds = a.Type != M_ME_ND_1;
  return Walk<MeasuredValueNormalInfo>(a, [&](InfoObjAddr ioa) {
    Normalize v = a.DecodeNormalize();
    QualityDescriptor q = has_qds ? a.DecodeByte() : 0;
    return MeasuredValueNormalInfo{ioa, v, q, ReadTag(a, tag)};
  });
}

std::vector<MeasuredValueScaledInfo> GetMeasuredValueScaled(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_ME_NB_1}, {M_ME_TB_1}, {M_ME_TE_1});
  return Walk<MeasuredValueScaledInfo>(a, [&](InfoObjAddr ioa) {
    int16_t v = a.DecodeScaled();
    QualityDescriptor q = a.DecodeByte();
    return MeasuredValueScaledInfo{ioa, v, q, ReadTag(a, tag)};
  });
}

std::vector<MeasuredValueFloatInfo> GetMeasuredValueFloat(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_ME_NC_1}, {M_ME_TC_1}, {M_ME_TF_1});
  return Walk<MeasuredValueFloatInfo>(a, [&](InfoObjAddr ioa) {
    float v = a.DecodeFloat32();
    // Keeps bit 0 and the high four bits and clears bits 1 to 3, so 0x0F becomes 0x01.
    QualityDescriptor q = a.DecodeByte() & 0xF1;
    return MeasuredValueFloatInfo{ioa, v, q, ReadTag(a, tag)};
  });
}

std::vector<BinaryCounterReadingInfo> GetIntegratedTotals(ASDU& a) {
  Tag tag = TagOf(a.Type, {M_IT_NA_1}, {M_IT_TA_1}, {M_IT_TB_1});
  return Walk<BinaryCounterReadingInfo>(a, [&](InfoObjAddr ioa) {
    // No separate quality octet is read; the counter reading is followed directly by the tag.
    BinaryCounterReading v = a.DecodeBinaryCounterReading();
    return BinaryCounterReadingInfo{ioa, v, ReadTag(a, tag)};
  });
}

std::vector<EventOfProtectionEquipmentInfo> GetEventOfProtectionEquipment(ASDU& a) {
  // The empty list means no untagged type is accepted: these events always carry a CP24 or CP56
  // tag.
  Tag tag = TagOf(a.Type, {}, {M_EP_TA_1}, {M_EP_TD_1});
  return Walk<EventOfProtectionEquipmentInfo>(a, [&](InfoObjAddr ioa) {
    uint8_t v = a.DecodeByte();
    uint16_t ms = a.DecodeCP16Time2a();
    // Event in the low two bits, protection quality in the high five, bit 2 dropped: 0x8A splits
    // into event 2 and quality 0x88.
    return EventOfProtectionEquipmentInfo{ioa, static_cast<SingleEvent>(v & 0x03),
                                          static_cast<QualityDescriptorProtection>(v & 0xF8), ms, ReadTag(a, tag)};
  });
}

PackedStartEventsOfProtectionEquipmentInfo GetPackedStartEventsOfProtectionEquipment(ASDU& a) {
  // Only a single, separately addressed object is decoded. Other shapes return an empty record
  // before the type check, so they neither throw nor consume octets, and callers can't tell them
  // from a record of zeros.
  if (a.Variable.IsSequence || a.Variable.Number != 1) return {};
  Tag tag = TagOf(a.Type, {}, {M_EP_TB_1}, {M_EP_TE_1});
  PackedStartEventsOfProtectionEquipmentInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Event = a.DecodeByte();
  // Clears the low three bits, leaving just the protection quality flags: 0xFF becomes 0xF8.
  r.Qdp = a.DecodeByte() & 0xF8;
  r.Msec = a.DecodeCP16Time2a();
  r.Time = ReadTag(a, tag);
  return r;
}

PackedOutputCircuitInfoInfo GetPackedOutputCircuitInfo(ASDU& a) {
  // Same guard as for the packed start events, again ahead of the type check.
  if (a.Variable.IsSequence || a.Variable.Number != 1) return {};
  Tag tag = TagOf(a.Type, {}, {M_EP_TC_1}, {M_EP_TF_1});
  PackedOutputCircuitInfoInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Oci = a.DecodeByte();
  r.Qdp = a.DecodeByte() & 0xF8;
  r.Msec = a.DecodeCP16Time2a();
  r.Time = ReadTag(a, tag);
  return r;
}

// Has no tag and no type check: each object is the status word with its change bits, then one
// quality octet. The caller must have matched the type.
std::vector<PackedSinglePointWithSCDInfo> GetPackedSinglePointWithSCD(ASDU& a) {
  return Walk<PackedSinglePointWithSCDInfo>(a, [&](InfoObjAddr ioa) {
    StatusAndStatusChangeDetection scd = a.DecodeStatusAndStatusChangeDetection();
    QualityDescriptor q = a.DecodeByte();
    return PackedSinglePointWithSCDInfo{ioa, scd, q};
  });
}

std::pair<InfoObjAddr, CauseOfInitial> GetEndOfInitialization(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  // Looks at the remaining octets instead of decoding, so the emptiness check is needed before
  // rest[0] is touched.
  auto rest = a.InfoObj();
  if (rest.empty()) throw Fault("asdu: information object octets exhausted");
  // The octet stays in the unit.
  return {ioa, ParseCauseOfInitial(rest[0])};
}

}  // namespace corvane::protocol::iec104::asdu
