// Builders of control-direction and system commands, and the getters that read them back.
#include <functional>

#include "protocol/iec104/asdu/asdu.h"

namespace corvane::protocol::iec104::asdu {

namespace {

// Accepts exactly two causes, passed in by the caller, because the permitted pair varies: process
// commands and interrogation take Activation or Deactivation, delay acquisition takes Spontaneous
// or Activation. A refusal comes back as a failed Result rather than an exception.
Result<> CheckCommandCause(const CauseOfTransmission& coa, uint8_t a, uint8_t b) {
  if (coa.Cause != a && coa.Cause != b) return Fail(std::string(ErrCmdCause));
  return {};
}

// Starts a unit with its header filled in and no information object yet. Callers check c.Params()
// first, since the unit is constructed from those parameters.
ASDU NewUnit(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca) {
  Identifier id;
  id.Type = t;
  // One object, not a sequence: each builder appends exactly one address and at most one element
  // after this, so the count has to stay 1.
  id.Variable = VariableStruct{1, false};
  id.Coa = coa;
  id.OrigAddr = 0;
  id.CommonAddr = ca;
  return ASDU(c.Params(), id);
}

// Steps shared by the process commands: cause, parameters, unit with the address, then the
// element, the optional time tag and Send.
template <typename Element>
Result<> ProcessCommand(Connect& c, TypeID t, TypeID plain, TypeID tagged, CauseOfTransmission coa, CommonAddr ca,
                        InfoObjAddr ioa, const Time& tm, Element element) {
  // The cheap checks run before a unit exists, so a wrong cause or bad parameters return early
  // with nothing built or sent.
  if (auto r = CheckCommandCause(coa, Activation, Deactivation); !r) return r;
  if (auto r = c.Params().Valid(); !r) return r;
  ASDU u = NewUnit(c, t, coa, ca);
  if (auto r = u.AppendInfoObjAddr(ioa); !r) return r;
  // The element has to go in between the address and the time tag, because the matching getters
  // decode in that same order.
  element(u);
  // Three outcomes: the tagged type gets tm appended, the plain type goes out without it and tm is
  // ignored, and a type that is neither fails. With SingleCmd, C_SC_TA_1 carries cmd.Time,
  // C_SC_NA_1 drops it, and C_DC_NA_1 is refused.
  if (t == tagged) {
    u.AppendCP56Time2a(tm, c.Params().InfoObjTimeZone);
  } else if (t != plain) {
    // The element is already in u here, but u is local and is discarded unsent.
    return Fail(std::string(ErrTypeIDNotMatch));
  }
  return c.Send(u);
}

// Counterpart of ProcessCommand for commands that address the station instead of one object, hence
// the fixed irrelevant address. It doesn't look at the cause, so each caller either checks coa or
// overwrites its Cause beforehand.
Result<> SystemCommand(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                       const std::function<void(ASDU&)>& element) {
  if (auto r = c.Params().Valid(); !r) return r;
  ASDU u = NewUnit(c, t, coa, ca);
  if (auto r = u.AppendInfoObjAddr(InfoObjAddrIrrelevant); !r) return r;
  // Runs before this function returns, so the callers' lambdas may capture their parameters by
  // reference.
  element(u);
  return c.Send(u);
}

// Call this last in a getter, since the time tag follows the element. A plain type consumes
// nothing and yields a default Time.
Time CmdTag(ASDU& a, TypeID plain, TypeID tagged) {
  if (a.Type == plain) return Time();
  if (a.Type == tagged) return a.DecodeCP56Time2a();
  throw Fault(std::string(ErrTypeIDNotMatch));
}

// Getters call this before their first decode, so a unit of the wrong type throws with its octets
// still unread.
void CheckCmdType(const ASDU& a, TypeID plain, TypeID tagged) {
  if (a.Type != plain && a.Type != tagged) throw Fault(std::string(ErrTypeIDNotMatch));
}

}  // namespace

Result<> SingleCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const SingleCommandInfo& cmd) {
  return ProcessCommand(c, t, C_SC_NA_1, C_SC_TA_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    // State and qualifier share one octet, with the state in bit 0. If Qoc.Value() gives 0x80 and
    // Value is true, the octet is 0x81.
    uint8_t v = cmd.Qoc.Value();
    if (cmd.Value) v |= 0x01;
    u.AppendBytes({v});
  });
}

Result<> DoubleCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const DoubleCommandInfo& cmd) {
  return ProcessCommand(c, t, C_DC_NA_1, C_DC_TA_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    // The two-bit state is masked so that an oversized Value can't spill into the qualifier bits:
    // 2 with a qualifier of 0x80 gives 0x82, while 5 is cut down to 1.
    u.AppendBytes({static_cast<uint8_t>(cmd.Qoc.Value() | (cmd.Value & 0x03))});
  });
}

Result<> StepCmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca, const StepCommandInfo& cmd) {
  return ProcessCommand(c, t, C_RC_NA_1, C_RC_TA_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    // Same layout as the double command: the low two bits hold the step value, the qualifier the
    // rest.
    u.AppendBytes({static_cast<uint8_t>(cmd.Qoc.Value() | (cmd.Value & 0x03))});
  });
}

Result<> SetpointCmdNormal(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                           const SetpointCommandNormalInfo& cmd) {
  return ProcessCommand(c, t, C_SE_NA_1, C_SE_TA_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    // The value precedes its qualifier octet; GetSetpointNormalCmd relies on that order.
    u.AppendNormalize(cmd.Value).AppendBytes({cmd.Qos.Value()});
  });
}

Result<> SetpointCmdScaled(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                           const SetpointCommandScaledInfo& cmd) {
  return ProcessCommand(c, t, C_SE_NB_1, C_SE_TB_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    u.AppendScaled(cmd.Value).AppendBytes({cmd.Qos.Value()});
  });
}

Result<> SetpointCmdFloat(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                          const SetpointCommandFloatInfo& cmd) {
  return ProcessCommand(c, t, C_SE_NC_1, C_SE_TC_1, coa, ca, cmd.Ioa, cmd.Time, [&](ASDU& u) {
    u.AppendFloat32(cmd.Value).AppendBytes({cmd.Qos.Value()});
  });
}

Result<> BitsString32Cmd(Connect& c, TypeID t, CauseOfTransmission coa, CommonAddr ca,
                         const BitsString32CommandInfo& cmd) {
  // The only process command here with no qualifier: the 32-bit value is the whole element.
  return ProcessCommand(c, t, C_BO_NA_1, C_BO_TA_1, coa, ca, cmd.Ioa, cmd.Time,
                        [&](ASDU& u) { u.AppendBitsString32(cmd.Value); });
}

Result<> InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi) {
  // Checked here because SystemCommand leaves the cause alone; unlike the counter interrogation,
  // this command can also be deactivated.
  if (auto r = CheckCommandCause(coa, Activation, Deactivation); !r) return r;
  return SystemCommand(c, C_IC_NA_1, coa, ca, [&](ASDU& u) { u.AppendBytes({qoi}); });
}

Result<> CounterInterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierCountCall qcc) {
  // Whatever Cause the caller supplied is replaced, so it can't be rejected. coa is a by-value
  // copy, so the caller's object is unaffected and its other fields are still sent.
  coa.Cause = Activation;
  return SystemCommand(c, C_CI_NA_1, coa, ca, [&](ASDU& u) { u.AppendBytes({qcc.Value()}); });
}

// Bypasses SystemCommand because a read names a specific object and carries no element: the unit
// ends after the address.
Result<> ReadCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, InfoObjAddr ioa) {
  if (auto r = c.Params().Valid(); !r) return r;
  coa.Cause = Request;
  ASDU u = NewUnit(c, C_RD_NA_1, coa, ca);
  if (auto r = u.AppendInfoObjAddr(ioa); !r) return r;
  return c.Send(u);
}

Result<> ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, const Time& t) {
  coa.Cause = Activation;
  // The time is the element itself here, not an optional tag, and is encoded in the zone
  // configured in the connection's parameters.
  return SystemCommand(c, C_CS_NA_1, coa, ca, [&](ASDU& u) { u.AppendCP56Time2a(t, c.Params().InfoObjTimeZone); });
}

Result<> TestCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca) {
  coa.Cause = Activation;
  // Fixed test pattern; GetTestCommand and GetTestCommandCP56Time2a compare against the same
  // constant, so all three must change together.
  return SystemCommand(c, C_TS_NA_1, coa, ca, [&](ASDU& u) { u.AppendUint16(0x55AA); });
}

Result<> ResetProcessCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfResetProcessCmd qrp) {
  coa.Cause = Activation;
  return SystemCommand(c, C_RP_NA_1, coa, ca, [&](ASDU& u) { u.AppendBytes({qrp}); });
}

Result<> DelayAcquireCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca, uint16_t msec) {
  // Spontaneous is permitted beside Activation here, and Deactivation isn't, unlike in the process
  // commands.
  if (auto r = CheckCommandCause(coa, Spontaneous, Activation); !r) return r;
  return SystemCommand(c, C_CD_NA_1, coa, ca, [&](ASDU& u) { u.AppendCP16Time2a(msec); });
}

// Mirrors SingleCmd: address, shared octet, then time tag. Decoding consumes the unit, so the
// order of the calls matters and a second call won't return the same command. Failures surface as
// a thrown Fault, whereas the builders return a Result.
SingleCommandInfo GetSingleCmd(ASDU& a) {
  CheckCmdType(a, C_SC_NA_1, C_SC_TA_1);
  SingleCommandInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  uint8_t v = a.DecodeByte();
  r.Value = (v & 0x01) != 0;
  // The parser receives the full octet, state bit included, so it must cope with bit 0 being set.
  r.Qoc = ParseQualifierOfCommand(v);
  r.Time = CmdTag(a, C_SC_NA_1, C_SC_TA_1);
  return r;
}

DoubleCommandInfo GetDoubleCmd(ASDU& a) {
  CheckCmdType(a, C_DC_NA_1, C_DC_TA_1);
  DoubleCommandInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  uint8_t v = a.DecodeByte();
  // An octet of 0x82 gives Value 2; all four two-bit codes are passed on, and judging them is left
  // to the caller.
  r.Value = v & 0x03;
  r.Qoc = ParseQualifierOfCommand(v);
  r.Time = CmdTag(a, C_DC_NA_1, C_DC_TA_1);
  return r;
}

StepCommandInfo GetStepCmd(ASDU& a) {
  CheckCmdType(a, C_RC_NA_1, C_RC_TA_1);
  StepCommandInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  uint8_t v = a.DecodeByte();
  r.Value = v & 0x03;
  r.Qoc = ParseQualifierOfCommand(v);
  r.Time = CmdTag(a, C_RC_NA_1, C_RC_TA_1);
  return r;
}

SetpointCommandNormalInfo GetSetpointNormalCmd(ASDU& a) {
  CheckCmdType(a, C_SE_NA_1, C_SE_TA_1);
  SetpointCommandNormalInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeNormalize();
  // Must follow the value decode, because the qualifier octet comes right after the value.
  r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
  r.Time = CmdTag(a, C_SE_NA_1, C_SE_TA_1);
  return r;
}

SetpointCommandScaledInfo GetSetpointCmdScaled(ASDU& a) {
  CheckCmdType(a, C_SE_NB_1, C_SE_TB_1);
  SetpointCommandScaledInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeScaled();
  r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
  r.Time = CmdTag(a, C_SE_NB_1, C_SE_TB_1);
  return r;
}

SetpointCommandFloatInfo GetSetpointFloatCmd(ASDU& a) {
  CheckCmdType(a, C_SE_NC_1, C_SE_TC_1);
  SetpointCommandFloatInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeFloat32();
  r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
  r.Time = CmdTag(a, C_SE_NC_1, C_SE_TC_1);
  return r;
}

BitsString32CommandInfo GetBitsString32Cmd(ASDU& a) {
  CheckCmdType(a, C_BO_NA_1, C_BO_TA_1);
  BitsString32CommandInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeBitsString32();
  r.Time = CmdTag(a, C_BO_NA_1, C_BO_TA_1);
  return r;
}

// Unlike the process command getters, this and the getters below don't check a.Type, so the caller
// must have chosen the getter by type already.
std::pair<InfoObjAddr, QualifierOfInterrogation> GetInterrogationCmd(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  return {ioa, a.DecodeByte()};
}

std::pair<InfoObjAddr, QualifierCountCall> GetCounterInterrogationCmd(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  return {ioa, ParseQualifierCountCall(a.DecodeByte())};
}

// The address is all a read command carries, so nothing else is decoded.
InfoObjAddr GetReadCmd(ASDU& a) { return a.DecodeInfoObjAddr(); }

std::pair<InfoObjAddr, Time> GetClockSynchronizationCmd(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  return {ioa, a.DecodeCP56Time2a()};
}

std::pair<InfoObjAddr, bool> GetTestCommand(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  // A wrong pattern is reported as false, not thrown, leaving the caller to decide how to answer.
  return {ioa, a.DecodeUint16() == 0x55AA};
}

TestCommandCP56 GetTestCommandCP56Time2a(ASDU& a) {
  TestCommandCP56 r;
  r.Ioa = a.DecodeInfoObjAddr();
  // The time is still decoded when the pattern doesn't match, so Ioa and Time are filled in either
  // way.
  r.Valid = a.DecodeUint16() == 0x55AA;
  r.Time = a.DecodeCP56Time2a();
  return r;
}

std::pair<InfoObjAddr, QualifierOfResetProcessCmd> GetResetProcessCmd(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  return {ioa, a.DecodeByte()};
}

std::pair<InfoObjAddr, uint16_t> GetDelayAcquireCommand(ASDU& a) {
  InfoObjAddr ioa = a.DecodeInfoObjAddr();
  // A bare 16-bit millisecond count, matching the msec argument of DelayAcquireCommand, so at most
  // 65535.
  return {ioa, a.DecodeCP16Time2a()};
}

ParameterNormalInfo GetParameterNormal(ASDU& a) {
  ParameterNormalInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeNormalize();
  // Each of the three parameter getters reads value then qualifier; they differ only in how the
  // value is encoded.
  r.Qpm = ParseQualifierOfParamMV(a.DecodeByte());
  return r;
}

ParameterScaledInfo GetParameterScaled(ASDU& a) {
  ParameterScaledInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeScaled();
  r.Qpm = ParseQualifierOfParamMV(a.DecodeByte());
  return r;
}

ParameterFloatInfo GetParameterFloat(ASDU& a) {
  ParameterFloatInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Value = a.DecodeFloat32();
  r.Qpm = ParseQualifierOfParamMV(a.DecodeByte());
  return r;
}

ParameterActivationInfo GetParameterActivation(ASDU& a) {
  ParameterActivationInfo r;
  r.Ioa = a.DecodeInfoObjAddr();
  r.Qpa = a.DecodeByte();
  return r;
}

}  // namespace corvane::protocol::iec104::asdu
