// Fuzz entry for the receive side: the input is read as a BACnet/IP datagram the way the client
// reads one (BVLC, the originator address of a Forwarded-NPDU, NPDU, APDU, then the service
// decoder of the PDU). Any read past the input is caught by the sanitizers; the checks below
// catch decoders that report success with an impossible result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/encoding/encoding.h"

using namespace corvane::protocol::bacnet;
using namespace corvane::protocol::bacnet::btypes;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Service(std::span<const uint8_t> in) {
  encoding::Decoder d(in);
  APDU a;
  if (!d.APDU(a)) return;
  Check(d.Len() <= in.size());
  if (a.DataType == kComplexAck && a.ServiceChoice == kReadProperty) {
    PropertyData p;
    if (d.ReadProperty(p)) Check(p.Object.Properties.size() == 1);
  } else if (a.DataType == kComplexAck && a.ServiceChoice == kReadPropertyMultiple) {
    MultiplePropertyData m;
    (void)d.ReadMultiplePropertyAck(m);
    for (const auto& o : m.Objects) {
      for (const auto& p : o.Properties) Check(!(p.Error && !p.Data.Absent()));
    }
  } else if (a.DataType == kUnconfirmedServiceRequest) {
    encoding::Decoder s(a.ServiceData);
    if (a.UnconfirmedChoice == kIAm) {
      IAm iam;
      (void)s.IAm(iam);
    } else if (a.UnconfirmedChoice == kWhoIs) {
      int32_t lo = 0, hi = 0;
      (void)s.WhoIs(lo, hi);
    }
  }
  Check(d.Len() <= in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  encoding::Decoder d(in);
  BVLC b;
  if (!d.BVLC(b)) return 0;
  if (b.Function == kBacFuncForwardedNPDU) d.Skip(6);
  NPDU n;
  auto [networks, res] = d.NPDU(n);
  if (!res || n.IsNetworkLayerMessage) return 0;
  Service(d.Bytes());
  // The same octets once more without the link headers, so short inputs reach the APDU decoder.
  Service(in);
  return 0;
}
