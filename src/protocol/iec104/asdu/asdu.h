// IEC 60870-5-101/104 application layer: the system parameters, the data unit identifier, the
// ASDU with its element codecs, the time tags, the monitor-direction getters and the
// control-direction builders and getters. Pure: no sockets, no gateway types.
//
// Builders and encoders return errors. Decoders and getters of received objects rely on
// UnmarshalBinary having checked the lengths; a decoder that runs out of octets anyway (or a
// getter called for a type it does not serve) throws Fault, which ends the handling of that unit.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace corvane::net {
class Conn;
}

namespace corvane::protocol::iec104::asdu {

using Bytes = std::vector<uint8_t>;

// The largest ASDU an APDU carries.
inline constexpr size_t ASDUSizeMax = 249;

// Error texts.
inline constexpr std::string_view ErrTypeIdentifierUnknown = "asdu: type identification unknown";
inline constexpr std::string_view ErrCauseZero = "asdu: cause of transmission 0 is not used";
inline constexpr std::string_view ErrParam = "asdu: system parameter out of range";
inline constexpr std::string_view ErrOriginAddrFit = "asdu: originator address not allowed with cause size 1 system parameter";
inline constexpr std::string_view ErrCommonAddrFit = "asdu: common address exceeds size system parameter";
inline constexpr std::string_view ErrInfoObjAddrFit = "asdu: information object address exceeds size system parameter";
inline constexpr std::string_view ErrInfoObjIndexFit = "asdu: information object index not in [1, 127]";
inline constexpr std::string_view ErrTypeIDNotMatch = "asdu: type identifier doesn't match call or time tag";
inline constexpr std::string_view ErrCmdCause = "asdu: cause of transmission for command not standard requirement";
inline constexpr std::string_view ErrEOF = "EOF";
// "asdu: asdu filed length large than max 249"
const std::string& ErrLengthOutOfRange();

// Raised by decoders and getters on a programming error or a unit too short for them.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time zone for time tags: UTC, the process's local zone, or a fixed offset east of UTC.
class Zone {
 public:
  static Zone Utc() { return Zone(Kind::Utc, 0); }
  static Zone Local() { return Zone(Kind::Local, 0); }
  static Zone Fixed(int32_t offset_sec) { return Zone(Kind::Fixed, offset_sec); }
  // Seconds east of UTC at the given instant.
  int32_t OffsetAt(int64_t unix_sec) const;
  // The Unix second of a wall-clock second count of this zone.
  int64_t WallToUnix(int64_t wall_sec) const;
  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  enum class Kind : uint8_t { Utc, Local, Fixed };
  Zone(Kind k, int32_t off) : kind_(k), offset_(off) {}
  Kind kind_;
  int32_t offset_;
};

using OriginAddr = uint8_t;
using CommonAddr = uint16_t;
inline constexpr CommonAddr InvalidCommonAddr = 0;
inline constexpr CommonAddr GlobalCommonAddr = 0xFFFF;
using InfoObjAddr = uint32_t;
inline constexpr InfoObjAddr InfoObjAddrIrrelevant = 0;

// Type identifications (the standard's mnemonics).
enum TypeID : uint8_t {
  M_SP_NA_1 = 1, M_SP_TA_1 = 2, M_DP_NA_1 = 3, M_DP_TA_1 = 4, M_ST_NA_1 = 5, M_ST_TA_1 = 6,
  M_BO_NA_1 = 7, M_BO_TA_1 = 8, M_ME_NA_1 = 9, M_ME_TA_1 = 10, M_ME_NB_1 = 11, M_ME_TB_1 = 12,
  M_ME_NC_1 = 13, M_ME_TC_1 = 14, M_IT_NA_1 = 15, M_IT_TA_1 = 16, M_EP_TA_1 = 17, M_EP_TB_1 = 18,
  M_EP_TC_1 = 19, M_PS_NA_1 = 20, M_ME_ND_1 = 21,
  M_SP_TB_1 = 30, M_DP_TB_1 = 31, M_ST_TB_1 = 32, M_BO_TB_1 = 33, M_ME_TD_1 = 34, M_ME_TE_1 = 35,
  M_ME_TF_1 = 36, M_IT_TB_1 = 37, M_EP_TD_1 = 38, M_EP_TE_1 = 39, M_EP_TF_1 = 40, S_IT_TC_1 = 41,
  C_SC_NA_1 = 45, C_DC_NA_1 = 46, C_RC_NA_1 = 47, C_SE_NA_1 = 48, C_SE_NB_1 = 49, C_SE_NC_1 = 50,
  C_BO_NA_1 = 51,
  C_SC_TA_1 = 58, C_DC_TA_1 = 59, C_RC_TA_1 = 60, C_SE_TA_1 = 61, C_SE_TB_1 = 62, C_SE_TC_1 = 63,
  C_BO_TA_1 = 64,
  M_EI_NA_1 = 70,
  S_CH_NA_1 = 81, S_RP_NA_1 = 82, S_AR_NA_1 = 83, S_KR_NA_1 = 84, S_KS_NA_1 = 85, S_KC_NA_1 = 86,
  S_ER_NA_1 = 87, S_US_NA_1 = 90, S_UQ_NA_1 = 91, S_UR_NA_1 = 92, S_UK_NA_1 = 93, S_UA_NA_1 = 94,
  S_UC_NA_1 = 95,
  C_IC_NA_1 = 100, C_CI_NA_1 = 101, C_RD_NA_1 = 102, C_CS_NA_1 = 103, C_TS_NA_1 = 104,
  C_RP_NA_1 = 105, C_CD_NA_1 = 106, C_TS_TA_1 = 107,
  P_ME_NA_1 = 110, P_ME_NB_1 = 111, P_ME_NC_1 = 112, P_AC_NA_1 = 113,
  F_FR_NA_1 = 120, F_SR_NA_1 = 121, F_SC_NA_1 = 122, F_LS_NA_1 = 123, F_AF_NA_1 = 124,
  F_SG_NA_1 = 125, F_DR_TA_1 = 126, F_SC_NB_1 = 127,
};
// "TID<M_SP_NA_1>", or the number for one the standard does not name: "TID<22>".
std::string String(TypeID t);

// Element size of a type identification (address not included).
Result<int> GetInfoObjSize(TypeID t);

// Causes of transmission.
enum Cause : uint8_t {
  Unused = 0, Periodic = 1, Background = 2, Spontaneous = 3, Initialized = 4, Request = 5,
  Activation = 6, ActivationCon = 7, Deactivation = 8, DeactivationCon = 9, ActivationTerm = 10,
  ReturnInfoRemote = 11, ReturnInfoLocal = 12, FileTransfer = 13, Authentication = 14,
  SessionKey = 15, UserRoleAndUpdateKey = 16,
  InterrogatedByStation = 20, InterrogatedByGroup1 = 21,
  RequestByGeneralCounter = 37, RequestByGroup1Counter = 38,
  UnknownTypeID = 44, UnknownCOT = 45, UnknownCA = 46, UnknownIOA = 47,
};
// The library's name of a cause code ("Spontaneous", "Reserved17", "Special48", ...).
std::string_view CauseName(uint8_t c);

struct Params {
  int CauseSize = 0;         // 1 or 2 octets
  OriginAddr OrigAddress = 0;  // carried; the originator address sent is the identifier's
  int CommonAddrSize = 0;    // 1 or 2
  int InfoObjAddrSize = 0;   // 1, 2 or 3
  std::optional<Zone> InfoObjTimeZone;

  Result<> Valid() const;
  Result<> ValidCommonAddr(CommonAddr addr) const;
  int IdentifierSize() const { return CauseSize + CommonAddrSize + 2; }
  friend bool operator==(const Params&, const Params&) = default;
};
extern const Params NarrowParams;  // 1, 0, 1, 1, UTC
extern const Params WideParams;    // 2, 0, 2, 3, UTC

struct VariableStruct {
  uint8_t Number = 0;
  bool IsSequence = false;
  uint8_t Value() const { return IsSequence ? static_cast<uint8_t>(Number | 0x80) : Number; }
  friend bool operator==(const VariableStruct&, const VariableStruct&) = default;
};
VariableStruct ParseVariableStruct(uint8_t b);
// "VSQ<sq,3>" or "VSQ<3>".
std::string String(const VariableStruct& v);

struct CauseOfTransmission {
  bool IsTest = false;
  bool IsNegative = false;
  uint8_t Cause = Unused;
  uint8_t Value() const {
    uint8_t v = Cause;
    if (IsNegative) v |= 0x40;
    if (IsTest) v |= 0x80;
    return v;
  }
  friend bool operator==(const CauseOfTransmission&, const CauseOfTransmission&) = default;
};
CauseOfTransmission ParseCauseOfTransmission(uint8_t b);
// "COT<Spontaneous>", "COT<ActivationCon,neg>", "COT<Activation,neg,test>".
std::string String(const CauseOfTransmission& c);

struct Identifier {
  TypeID Type = TypeID(0);
  VariableStruct Variable;
  CauseOfTransmission Coa;
  OriginAddr OrigAddr = 0;
  asdu::CommonAddr CommonAddr = 0;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};
// "TID<M_SP_NA_1> COT<Spontaneous> @1", or with an originator "... 5@1 " (trailing blank).
std::string String(const Identifier& id);

// Element types.
struct Normalize {
  int16_t Raw = 0;
  double Float64() const { return static_cast<double>(Raw) / 32768.0; }
  friend bool operator==(const Normalize&, const Normalize&) = default;
};
struct BinaryCounterReading {
  int32_t CounterReading = 0;
  uint8_t SeqNumber = 0;  // bits 0-4
  bool HasCarry = false;
  bool IsAdjusted = false;
  bool IsInvalid = false;
  friend bool operator==(const BinaryCounterReading&, const BinaryCounterReading&) = default;
};
using StatusAndStatusChangeDetection = uint32_t;
using QualityDescriptor = uint8_t;            // OV 0x01, BL 0x10, SB 0x20, NT 0x40, IV 0x80
using QualityDescriptorProtection = uint8_t;  // EI 0x08, BL, SB, NT, IV
inline constexpr QualityDescriptor QDSGood = 0x00;
inline constexpr QualityDescriptor QDSOverflow = 0x01;
inline constexpr QualityDescriptor QDSBlocked = 0x10;
inline constexpr QualityDescriptor QDSSubstituted = 0x20;
inline constexpr QualityDescriptor QDSNotTopical = 0x40;
inline constexpr QualityDescriptor QDSInvalid = 0x80;
using DoublePoint = uint8_t;  // 0 indeterminate/intermediate, 1 off, 2 on, 3 indeterminate
using SingleEvent = uint8_t;
using StartEvent = uint8_t;
using OutputCircuitInfo = uint8_t;
using DoubleCommand = uint8_t;
using StepCommand = uint8_t;
using QualifierOfInterrogation = uint8_t;
inline constexpr QualifierOfInterrogation QOIStation = 20;
using QualifierOfResetProcessCmd = uint8_t;
using QualifierOfParameterAct = uint8_t;

struct StepPosition {
  int Val = 0;  // -64..63
  bool HasTransient = false;
  uint8_t Value() const { return static_cast<uint8_t>((Val & 0x7F) | (HasTransient ? 0x80 : 0)); }
  friend bool operator==(const StepPosition&, const StepPosition&) = default;
};
StepPosition ParseStepPosition(uint8_t b);

// Command qualifier (QU): 0 none, 1 short pulse, 2 long pulse, 3 persistent.
inline constexpr uint8_t QOCNoAdditionalDefinition = 0;
inline constexpr uint8_t QOCShortPulseDuration = 1;
inline constexpr uint8_t QOCLongPulseDuration = 2;
inline constexpr uint8_t QOCPersistentOutput = 3;
struct QualifierOfCommand {
  uint8_t Qual = 0;  // 0-31
  bool InSelect = false;
  uint8_t Value() const { return static_cast<uint8_t>(((Qual & 0x1F) << 2) | (InSelect ? 0x80 : 0)); }
  friend bool operator==(const QualifierOfCommand&, const QualifierOfCommand&) = default;
};
QualifierOfCommand ParseQualifierOfCommand(uint8_t b);

struct QualifierOfSetpointCmd {
  uint8_t Qual = 0;  // 0-127
  bool InSelect = false;
  uint8_t Value() const { return static_cast<uint8_t>((Qual & 0x7F) | (InSelect ? 0x80 : 0)); }
  friend bool operator==(const QualifierOfSetpointCmd&, const QualifierOfSetpointCmd&) = default;
};
QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(uint8_t b);

// Counter interrogation: request 1-4 groups, 5 general; freeze in bits 6-7.
inline constexpr uint8_t QCCGroup1 = 1;
inline constexpr uint8_t QCCTotal = 5;
inline constexpr uint8_t QCCFrzRead = 0x00;
inline constexpr uint8_t QCCFrzFreezeNoReset = 0x40;
inline constexpr uint8_t QCCFrzFreezeReset = 0x80;
inline constexpr uint8_t QCCFrzReset = 0xC0;
struct QualifierCountCall {
  uint8_t Request = 0;
  uint8_t Freeze = 0;
  uint8_t Value() const { return static_cast<uint8_t>((Freeze & 0xC0) | (Request & 0x3F)); }
  friend bool operator==(const QualifierCountCall&, const QualifierCountCall&) = default;
};
QualifierCountCall ParseQualifierCountCall(uint8_t b);

struct QualifierOfParameterMV {
  uint8_t Category = 0;
  bool IsChange = false;
  bool IsInOperation = false;
  uint8_t Value() const {
    return static_cast<uint8_t>((Category & 0x3F) | (IsChange ? 0x40 : 0) | (IsInOperation ? 0x80 : 0));
  }
  friend bool operator==(const QualifierOfParameterMV&, const QualifierOfParameterMV&) = default;
};
QualifierOfParameterMV ParseQualifierOfParamMV(uint8_t b);

struct CauseOfInitial {
  uint8_t Cause = 0;  // 0-127
  bool IsLocalChange = false;
  uint8_t Value() const { return static_cast<uint8_t>(Cause | (IsLocalChange ? 0x80 : 0)); }
  friend bool operator==(const CauseOfInitial&, const CauseOfInitial&) = default;
};
CauseOfInitial ParseCauseOfInitial(uint8_t b);

// Time tags. An absent zone means UTC. Parsing an invalid or short tag gives the zero Time.
std::array<uint8_t, 7> CP56Time2a(const Time& t, const std::optional<Zone>& zone = std::nullopt);
Time ParseCP56Time2a(std::span<const uint8_t> b, const std::optional<Zone>& zone = std::nullopt);
std::array<uint8_t, 3> CP24Time2a(const Time& t, const std::optional<Zone>& zone = std::nullopt);
// Date and hour come from the current local clock, minute to millisecond from the tag.
Time ParseCP24Time2a(std::span<const uint8_t> b, const std::optional<Zone>& zone = std::nullopt);
std::array<uint8_t, 2> CP16Time2a(uint16_t msec);
uint16_t ParseCP16Time2a(std::span<const uint8_t> b);

class ASDU;

// A link that carries ASDUs (the client station).
class Connect {
 public:
  virtual ~Connect() = default;
  virtual const asdu::Params& Params() const = 0;
  // Hands over one ASDU for transmission.
  virtual Result<> Send(ASDU& a) = 0;
  virtual std::shared_ptr<net::Conn> UnderlyingConn() const = 0;
};

// One application service data unit: the identifier, then the information-object octets, which
// lie in the unit's own buffer behind room for the header, so marshalling copies nothing.
class ASDU : public Identifier {
 public:
  // The parameter set must outlive the unit.
  ASDU(const asdu::Params& params, const Identifier& id);
  explicit ASDU(const asdu::Params& params);  // all-zero identifier
  ASDU(const ASDU& o);
  ASDU& operator=(const ASDU& o);

  const asdu::Params& Params() const { return *params_; }
  ASDU Clone() const { return *this; }
  Result<> SetVariableNumber(int n);
  // Sets this unit's common address, then returns a copy with the cause replaced.
  ASDU Reply(uint8_t cause, asdu::CommonAddr addr);
  Result<> SendReplyMirror(Connect& c, uint8_t cause) const;

  // Header and objects; a view of this unit's buffer, valid while the unit is unchanged.
  Result<std::span<const uint8_t>> MarshalBinary();
  Result<> UnmarshalBinary(std::span<const uint8_t> data);

  // The information-object octets not yet decoded.
  std::span<const uint8_t> InfoObj() const { return {Base() + rd_, len_ - rd_}; }

  ASDU& AppendBytes(std::span<const uint8_t> b);
  ASDU& AppendBytes(std::initializer_list<uint8_t> b) { return AppendBytes(std::span<const uint8_t>(b.begin(), b.size())); }
  ASDU& AppendUint16(uint16_t v);
  Result<> AppendInfoObjAddr(InfoObjAddr addr);
  ASDU& AppendNormalize(Normalize v) { return AppendUint16(static_cast<uint16_t>(v.Raw)); }
  ASDU& AppendScaled(int16_t v) { return AppendUint16(static_cast<uint16_t>(v)); }
  ASDU& AppendFloat32(float f);
  ASDU& AppendBinaryCounterReading(const BinaryCounterReading& v);
  ASDU& AppendBitsString32(uint32_t v);
  ASDU& AppendStatusAndStatusChangeDetection(StatusAndStatusChangeDetection v) { return AppendBitsString32(v); }
  ASDU& AppendCP16Time2a(uint16_t msec);
  ASDU& AppendCP24Time2a(const Time& t, const std::optional<Zone>& zone);
  ASDU& AppendCP56Time2a(const Time& t, const std::optional<Zone>& zone);

  uint8_t DecodeByte();
  uint16_t DecodeUint16();
  InfoObjAddr DecodeInfoObjAddr();
  Normalize DecodeNormalize() { return Normalize{static_cast<int16_t>(DecodeUint16())}; }
  int16_t DecodeScaled() { return static_cast<int16_t>(DecodeUint16()); }
  float DecodeFloat32();
  BinaryCounterReading DecodeBinaryCounterReading();
  uint32_t DecodeBitsString32();
  StatusAndStatusChangeDetection DecodeStatusAndStatusChangeDetection() { return DecodeBitsString32(); }
  uint16_t DecodeCP16Time2a() { return DecodeUint16(); }
  Time DecodeCP24Time2a();
  Time DecodeCP56Time2a();

 private:
  uint8_t* Base() { return heap_.empty() ? bootstrap_.data() + off_ : heap_.data(); }
  const uint8_t* Base() const { return heap_.empty() ? bootstrap_.data() + off_ : heap_.data(); }
  size_t Capacity() const { return heap_.empty() ? ASDUSizeMax - off_ : heap_.size(); }
  uint8_t* Grow(size_t n);  // room for n more octets at the end
  std::span<const uint8_t> Take(size_t n);
  Result<> FixInfoObjSize();

  const asdu::Params* params_;
  size_t off_ = 0;  // IdentifierSize, clamped to the buffer
  size_t rd_ = 0;   // decode position within the objects
  size_t len_ = 0;  // octets of objects
  Bytes heap_;      // only when appends outgrow the buffer; such a unit never marshals
  std::array<uint8_t, ASDUSizeMax> bootstrap_{};
};

// Monitor-direction records. Time is the zero Time for types without time tag.
struct SinglePointInfo {
  InfoObjAddr Ioa = 0;
  bool Value = false;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const SinglePointInfo&, const SinglePointInfo&) = default;
};
struct DoublePointInfo {
  InfoObjAddr Ioa = 0;
  DoublePoint Value = 0;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const DoublePointInfo&, const DoublePointInfo&) = default;
};
struct StepPositionInfo {
  InfoObjAddr Ioa = 0;
  StepPosition Value;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const StepPositionInfo&, const StepPositionInfo&) = default;
};
struct BitString32Info {
  InfoObjAddr Ioa = 0;
  uint32_t Value = 0;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const BitString32Info&, const BitString32Info&) = default;
};
struct MeasuredValueNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const MeasuredValueNormalInfo&, const MeasuredValueNormalInfo&) = default;
};
struct MeasuredValueScaledInfo {
  InfoObjAddr Ioa = 0;
  int16_t Value = 0;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const MeasuredValueScaledInfo&, const MeasuredValueScaledInfo&) = default;
};
struct MeasuredValueFloatInfo {
  InfoObjAddr Ioa = 0;
  float Value = 0;
  QualityDescriptor Qds = 0;
  corvane::Time Time;
  friend bool operator==(const MeasuredValueFloatInfo&, const MeasuredValueFloatInfo&) = default;
};
struct BinaryCounterReadingInfo {
  InfoObjAddr Ioa = 0;
  BinaryCounterReading Value;
  corvane::Time Time;
  friend bool operator==(const BinaryCounterReadingInfo&, const BinaryCounterReadingInfo&) = default;
};
struct EventOfProtectionEquipmentInfo {
  InfoObjAddr Ioa = 0;
  SingleEvent Event = 0;
  QualityDescriptorProtection Qdp = 0;
  uint16_t Msec = 0;
  corvane::Time Time;
  friend bool operator==(const EventOfProtectionEquipmentInfo&, const EventOfProtectionEquipmentInfo&) = default;
};
struct PackedStartEventsOfProtectionEquipmentInfo {
  InfoObjAddr Ioa = 0;
  StartEvent Event = 0;
  QualityDescriptorProtection Qdp = 0;
  uint16_t Msec = 0;
  corvane::Time Time;
  friend bool operator==(const PackedStartEventsOfProtectionEquipmentInfo&,
                         const PackedStartEventsOfProtectionEquipmentInfo&) = default;
};
struct PackedOutputCircuitInfoInfo {
  InfoObjAddr Ioa = 0;
  OutputCircuitInfo Oci = 0;
  QualityDescriptorProtection Qdp = 0;
  uint16_t Msec = 0;
  corvane::Time Time;
  friend bool operator==(const PackedOutputCircuitInfoInfo&, const PackedOutputCircuitInfoInfo&) = default;
};
struct PackedSinglePointWithSCDInfo {
  InfoObjAddr Ioa = 0;
  StatusAndStatusChangeDetection Scd = 0;
  QualityDescriptor Qds = 0;
  friend bool operator==(const PackedSinglePointWithSCDInfo&, const PackedSinglePointWithSCDInfo&) = default;
};

std::vector<SinglePointInfo> GetSinglePoint(ASDU& a);
std::vector<DoublePointInfo> GetDoublePoint(ASDU& a);
std::vector<StepPositionInfo> GetStepPosition(ASDU& a);
std::vector<BitString32Info> GetBitString32(ASDU& a);
std::vector<MeasuredValueNormalInfo> GetMeasuredValueNormal(ASDU& a);
std::vector<MeasuredValueScaledInfo> GetMeasuredValueScaled(ASDU& a);
std::vector<MeasuredValueFloatInfo> GetMeasuredValueFloat(ASDU& a);
std::vector<BinaryCounterReadingInfo> GetIntegratedTotals(ASDU& a);
std::vector<EventOfProtectionEquipmentInfo> GetEventOfProtectionEquipment(ASDU& a);
PackedStartEventsOfProtectionEquipmentInfo GetPackedStartEventsOfProtectionEquipment(ASDU& a);
PackedOutputCircuitInfoInfo GetPackedOutputCircuitInfo(ASDU& a);
std::vector<PackedSinglePointWithSCDInfo> GetPackedSinglePointWithSCD(ASDU& a);
std::pair<InfoObjAddr, CauseOfInitial> GetEndOfInitialization(ASDU& a);

// Control-direction records.
struct SingleCommandInfo {
  InfoObjAddr Ioa = 0;
  bool Value = false;
  QualifierOfCommand Qoc;
  corvane::Time Time;
  friend bool operator==(const SingleCommandInfo&, const SingleCommandInfo&) = default;
};
struct DoubleCommandInfo {
  InfoObjAddr Ioa = 0;
  DoubleCommand Value = 0;
  QualifierOfCommand Qoc;
  corvane::Time Time;
  friend bool operator==(const DoubleCommandInfo&, const DoubleCommandInfo&) = default;
};
struct StepCommandInfo {
  InfoObjAddr Ioa = 0;
  StepCommand Value = 0;
  QualifierOfCommand Qoc;
  corvane::Time Time;
  friend bool operator==(const StepCommandInfo&, const StepCommandInfo&) = default;
};
struct SetpointCommandNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualifierOfSetpointCmd Qos;
  corvane::Time Time;
  friend bool operator==(const SetpointCommandNormalInfo&, const SetpointCommandNormalInfo&) = default;
};
struct SetpointCommandScaledInfo {
  InfoObjAddr Ioa = 0;
  int16_t Value = 0;
  QualifierOfSetpointCmd Qos;
  corvane::Time Time;
  friend bool operator==(const SetpointCommandScaledInfo&, const SetpointCommandScaledInfo&) = default;
};
struct SetpointCommandFloatInfo {
  InfoObjAddr Ioa = 0;
  float Value = 0;
  QualifierOfSetpointCmd Qos;
  corvane::Time Time;
  friend bool operator==(const SetpointCommandFloatInfo&, const SetpointCommandFloatInfo&) = default;
};
struct BitsString32CommandInfo {
  InfoObjAddr Ioa = 0;
  uint32_t Value = 0;
  corvane::Time Time;
  friend bool operator==(const BitsString32CommandInfo&, const BitsString32CommandInfo&) = default;
};
struct ParameterNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualifierOfParameterMV Qpm;
};
struct ParameterScaledInfo {
  InfoObjAddr Ioa = 0;
  int16_t Value = 0;
  QualifierOfParameterMV Qpm;
};
struct ParameterFloatInfo {
  InfoObjAddr Ioa = 0;
  float Value = 0;
  QualifierOfParameterMV Qpm;
};
struct ParameterActivationInfo {
  InfoObjAddr Ioa = 0;
  QualifierOfParameterAct Qpa = 0;
};

// Process-command builders: one object, handed to c.Send. The cause must be activation or
// deactivation; the type is the builder's own, or its time-tagged one (which adds a CP56Time2a).
Result<> SingleCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const SingleCommandInfo& cmd);
Result<> DoubleCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const DoubleCommandInfo& cmd);
Result<> StepCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const StepCommandInfo& cmd);
Result<> SetpointCmdNormal(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                           const SetpointCommandNormalInfo& cmd);
Result<> SetpointCmdScaled(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                           const SetpointCommandScaledInfo& cmd);
Result<> SetpointCmdFloat(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                          const SetpointCommandFloatInfo& cmd);
Result<> BitsString32Cmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                         const BitsString32CommandInfo& cmd);

// System-command builders.
Result<> InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi);
Result<> CounterInterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierCountCall qcc);
Result<> ReadCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, InfoObjAddr ioa);
Result<> ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, const Time& t);
Result<> TestCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca);
Result<> ResetProcessCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfResetProcessCmd qrp);
Result<> DelayAcquireCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca, uint16_t msec);

// Command getters: the first object only.
SingleCommandInfo GetSingleCmd(ASDU& a);
DoubleCommandInfo GetDoubleCmd(ASDU& a);
StepCommandInfo GetStepCmd(ASDU& a);
SetpointCommandNormalInfo GetSetpointNormalCmd(ASDU& a);
SetpointCommandScaledInfo GetSetpointCmdScaled(ASDU& a);
SetpointCommandFloatInfo GetSetpointFloatCmd(ASDU& a);
BitsString32CommandInfo GetBitsString32Cmd(ASDU& a);
std::pair<InfoObjAddr, QualifierOfInterrogation> GetInterrogationCmd(ASDU& a);
std::pair<InfoObjAddr, QualifierCountCall> GetCounterInterrogationCmd(ASDU& a);
InfoObjAddr GetReadCmd(ASDU& a);
std::pair<InfoObjAddr, Time> GetClockSynchronizationCmd(ASDU& a);
std::pair<InfoObjAddr, bool> GetTestCommand(ASDU& a);
struct TestCommandCP56 {
  InfoObjAddr Ioa = 0;
  bool Valid = false;
  corvane::Time Time;
};
TestCommandCP56 GetTestCommandCP56Time2a(ASDU& a);
std::pair<InfoObjAddr, QualifierOfResetProcessCmd> GetResetProcessCmd(ASDU& a);
std::pair<InfoObjAddr, uint16_t> GetDelayAcquireCommand(ASDU& a);
ParameterNormalInfo GetParameterNormal(ASDU& a);
ParameterScaledInfo GetParameterScaled(ASDU& a);
ParameterFloatInfo GetParameterFloat(ASDU& a);
ParameterActivationInfo GetParameterActivation(ASDU& a);

}  // namespace corvane::protocol::iec104::asdu
