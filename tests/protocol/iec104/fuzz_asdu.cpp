// Fuzz entry for the receive side: the input is taken as an APDU control field and as an ASDU
// under both parameter presets. A unit that UnmarshalBinary accepts must be readable by the
// getter of its own type without a fault; every other getter may fault, but only with Fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/iec104/asdu/asdu.h"
#include "protocol/iec104/cs104/apci.h"

using namespace corvane::protocol::iec104;
using namespace corvane::protocol::iec104::asdu;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The getter of the unit's own type; false when the type has none here.
bool OwnGetter(ASDU& a) {
  switch (a.Type) {
    case M_SP_NA_1: case M_SP_TA_1: case M_SP_TB_1: Check(GetSinglePoint(a).size() == a.Variable.Number); return true;
    case M_DP_NA_1: case M_DP_TA_1: case M_DP_TB_1: Check(GetDoublePoint(a).size() == a.Variable.Number); return true;
    case M_ST_NA_1: case M_ST_TA_1: case M_ST_TB_1: GetStepPosition(a); return true;
    case M_BO_NA_1: case M_BO_TA_1: case M_BO_TB_1: GetBitString32(a); return true;
    case M_ME_NA_1: case M_ME_TA_1: case M_ME_TD_1: case M_ME_ND_1: GetMeasuredValueNormal(a); return true;
    case M_ME_NB_1: case M_ME_TB_1: case M_ME_TE_1: GetMeasuredValueScaled(a); return true;
    case M_ME_NC_1: case M_ME_TC_1: case M_ME_TF_1: GetMeasuredValueFloat(a); return true;
    case M_IT_NA_1: case M_IT_TA_1: case M_IT_TB_1: GetIntegratedTotals(a); return true;
    case M_EP_TA_1: case M_EP_TD_1: GetEventOfProtectionEquipment(a); return true;
    case M_EP_TB_1: case M_EP_TE_1: GetPackedStartEventsOfProtectionEquipment(a); return true;
    case M_EP_TC_1: case M_EP_TF_1: GetPackedOutputCircuitInfo(a); return true;
    case M_PS_NA_1: GetPackedSinglePointWithSCD(a); return true;
    case M_EI_NA_1: GetEndOfInitialization(a); return true;
    default: return false;
  }
}

template <typename F>
void MayFault(const ASDU& base, F f) {
  ASDU a = base.Clone();
  try {
    f(a);
  } catch (const Fault&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto p = cs104::Parse(in)) Check(p->asdu.size() + 6 == size);
  for (const Params* params : {&NarrowParams, &WideParams}) {
    ASDU a(*params);
    if (!a.UnmarshalBinary(in)) continue;
    ASDU keep = a.Clone();
    try {
      OwnGetter(a);
    } catch (const Fault&) {
      std::abort();  // accepted data never faults its own getter
    }
    // What fits an APDU can be sent back (mirrored) unless its cause is 0.
    if (size <= ASDUSizeMax) Check(a.MarshalBinary().has_value() || keep.Coa.Cause == 0);
    MayFault(keep, [](ASDU& u) { GetSinglePoint(u); });
    MayFault(keep, [](ASDU& u) { GetMeasuredValueFloat(u); });
    MayFault(keep, [](ASDU& u) { GetIntegratedTotals(u); });
    MayFault(keep, [](ASDU& u) { GetPackedSinglePointWithSCD(u); });
    MayFault(keep, [](ASDU& u) { GetSingleCmd(u); });
    MayFault(keep, [](ASDU& u) { GetSetpointFloatCmd(u); });
    MayFault(keep, [](ASDU& u) { GetClockSynchronizationCmd(u); });
    MayFault(keep, [](ASDU& u) { GetTestCommandCP56Time2a(u); });
    MayFault(keep, [](ASDU& u) { GetParameterFloat(u); });
    MayFault(keep, [](ASDU& u) { GetEndOfInitialization(u); });
  }
  return 0;
}
