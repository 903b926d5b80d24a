/*
 * Runs a BACnet/IP client: it sends requests through a data link and matches what comes back to
 * the callers waiting for it. ClientRun must be running on another thread while a request waits,
 * since it reads the datagrams into a bounded queue, from which handler threads take them to
 * handleMsg. Replies to confirmed requests go by invoke ID through deliver and tsm_ to the blocked
 * caller; I-Am and network answers go through utsm_ to subscribers by number range. Objects builds
 * on these calls: it reads the object list in pieces, then the names in batches.
 */
#include "protocol/bacnet/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/helpers/helpers.h"

namespace corvane::protocol::bacnet {

using namespace btypes;
using encoding::Decoder;
using encoding::Encoder;
using namespace std::chrono_literals;

namespace {

// Limits the wait of one attempt, so a request tried twice can block for about 10 seconds.
constexpr auto kReplyWait = 5s;
constexpr auto kQuietTime = 2s;
constexpr auto kOverallTime = 10s;
constexpr int kForwardedAddressOctets = 6;  // B/IP address of the original sender

std::string Hex(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, " ")); }

// Matches the exact text the link reports for a Receive that timed out; if that wording changes,
// ClientRun treats an idle wait as a receive error, with a log entry and a pause.
bool Transient(const Error& e) { return e.What() == "receive timed out"; }

}  // namespace

// The invoke ID of one confirmed request and the station its reply must come from.
class Client::Transaction {
 public:
  Transaction(Client& c, int id) : c_(c), id_(id) {}
  ~Transaction() {
    {
      // The peer goes first. Once Put has run, the ID may be handed to another request, and
      // erasing after that could remove the new owner's entry.
      std::lock_guard lk(c_.peers_mu_);
      c_.peers_.erase(id_);
    }
    (void)c_.tsm_.Put(id_);
  }
  int id() const { return id_; }

 private:
  Client& c_;
  const int id_;
};

Result<std::unique_ptr<Client>> NewClient(ClientSettings s) {
  namespace v = helpers::validation;
  if (s.Port == 0) s.Port = datalink::kDefaultPort;
  if (!v::ValidPort(s.Port)) return Failf("invalid port: {}", s.Port);
  if (s.BufferSize == 0) s.BufferSize = Client::kDefaultBufferSize;
  const auto port = static_cast<uint16_t>(s.Port);
  Result<std::unique_ptr<datalink::DataLink>> link;
  if (!s.Interface.empty()) {
    link = datalink::NewUDPDataLink(s.Interface, port);
  } else {
    if (s.Ip.empty()) return Fail("ip or iface is required");
    if (!v::ValidIP(s.Ip)) return Failf("invalid ip address: {}", s.Ip);
    if (s.SubnetPrefix <= 0) {
      link = datalink::NewUDPDataLinkFromIPV4(s.Ip, port);
    } else {
      if (!v::ValidCIDR(s.Ip, s.SubnetPrefix)) return Failf("invalid ip address: {}", s.Ip);
      link = datalink::NewUDPDataLinkFromIP(s.Ip, s.SubnetPrefix, port);
    }
  }
  if (!link) return std::unexpected(link.error());
  log::Log l = s.Logger ? *s.Logger : log::Module("bacnet");
  return std::unique_ptr<Client>(new Client(std::move(*link), s.BufferSize, std::move(l)));
}

Client::Client(std::unique_ptr<datalink::DataLink> link, uint16_t buffer_size, log::Log log)
    : link_(std::move(link)),
      buffer_size_(buffer_size),
      log_(std::move(log)),
      my_address_(link_->GetMyAddress()),
      broadcast_address_(link_->GetBroadcastAddress()),
      utsm_({utsm::DefaultSubscriberTimeout(kOverallTime), utsm::DefaultSubscriberLastReceivedTimeout(kQuietTime)}) {
  for (int i = 0; i < kHandlers; ++i) handlers_.emplace_back([this](std::stop_token st) { handlerLoop(st); });
}

// Closes the link, stops the handlers and joins them before the members go away. It does not wait
// for ClientRun, so the thread running that has to have returned first.
Client::~Client() {
  (void)link_->Close();
  for (auto& h : handlers_) h.request_stop();
  queue_cv_.notify_all();
  handlers_.clear();  // joins
}

Result<> Client::Close() {
  (void)link_->Close();
  return {};
}

Result<> Client::ClientClose(bool) { return Close(); }

void Client::ClientRun() {
  for (;;) {
    std::vector<uint8_t> buf(buffer_size_);
    auto got = link_->Receive(buf, 500ms);
    if (!got) {
      if (Transient(got.error())) continue;
      if (got.error().What() == "use of closed data link") return;
      // An ICMP error reported on the socket and the like: the link stays usable.
      log_.Debug("receive error: {}", got.error().What());
      // The pause keeps a persisting error from spinning this loop.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    buf.resize(got->Size);
    if (log_.Enabled(log::Level::Debug)) log_.Debug("recv {}", Hex(buf));
    {
      std::lock_guard lk(queue_mu_);
      // The newest datagram is dropped here instead of waiting for room, so the link goes on being
      // read while the handlers are busy.
      if (queue_.size() >= kQueueLimit) {
        log_.Debug("receive queue full, datagram dropped");
        continue;
      }
      queue_.push_back({std::move(got->From), std::move(buf)});
    }
    queue_cv_.notify_one();
  }
}

void Client::handlerLoop(std::stop_token st) {
  for (;;) {
    Datagram d;
    {
      std::unique_lock lk(queue_mu_);
      // A stop request ends the wait, but the result is still the predicate's: datagrams left in
      // the queue are handled before the thread returns.
      if (!queue_cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
      d = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      handleMsg(d.from, d.bytes);
    } catch (const std::exception& e) {
      log_.Error("handle datagram: {}", e.what());
    }
  }
}

// Hands a reply, or the error a device sent, to the caller blocked in tsm_.Receive for that ID. An
// ID with no entry in peers_ belongs to no open transaction, as when an answer comes after the
// caller gave up, and is ignored.
void Client::deliver(const Address& from, uint8_t invoke_id, tsm::Reply reply) {
  {
    std::lock_guard lk(peers_mu_);
    auto it = peers_.find(invoke_id);
    // Only the station the request went to may complete it.
    if (it == peers_.end() || it->second != from.Mac) return;
  }
  const bool is_error = !reply.has_value();
  if (auto r = tsm_.Send(invoke_id, std::move(reply)); !r && is_error) {
    log_.Debug("unable to Send error to {}: {}", invoke_id, r.error().What());
  }
}

void Client::handleMsg(const Address& from, std::span<const uint8_t> data) {
  Decoder dec(data);
  BVLC bvlc;
  if (auto r = dec.BVLC(bvlc); !r) {
    log_.Error("{}", r.error().What());
    return;
  }
  if (bvlc.Function != kBacFuncForwardedNPDU && bvlc.Function != kBacFuncUnicast &&
      bvlc.Function != kBacFuncBroadcast) {
    return;
  }
  // In a forwarded message the original sender's address sits between the BVLC header and the
  // NPDU; without the skip it would be decoded as the NPDU.
  if (bvlc.Function == kBacFuncForwardedNPDU) dec.Skip(kForwardedAddressOctets);
  NPDU npdu;
  auto [networks, nr] = dec.NPDU(npdu);
  if (!nr) return;
  if (npdu.IsNetworkLayerMessage) {
    log_.Debug("Ignored Network Layer Message");
    // Both answers are published under the source network number, which networkQuery subscribes to
    // from 1 to 65534; a message without a source has no number to publish under. The payload
    // differs, an NPDU or a list of addresses, and the receiving calls tell the two apart by that
    // type.
    if (npdu.Source) {
      if (npdu.NetworkLayerMessageType == ndpu::kNetworkIs) {
        utsm_.Publish(npdu.Source->Net, std::any(npdu));
      } else if (npdu.NetworkLayerMessageType == ndpu::kIamRouterToNetwork) {
        utsm_.Publish(npdu.Source->Net, std::any(networks));
      }
    }
    return;
  }
  // Kept before dec.APDU advances the decoder, since the waiting caller decodes the APDU again
  // from its first octet.
  const auto apdu_bytes = dec.Bytes();
  APDU apdu;
  if (auto r = dec.APDU(apdu); !r) {
    log_.Error("Issue decoding APDU: {}", r.error().What());
    return;
  }
  switch (apdu.DataType) {
    case kConfirmedServiceRequest:
      // This client serves no confirmed services, and a request is never taken for a reply.
      log_.Debug("Received  Confirmed Service Request");
      return;
    case kSimpleAck:
      log_.Debug("Received Simple Ack");
      deliver(from, apdu.InvokeID, std::vector<uint8_t>(apdu_bytes.begin(), apdu_bytes.end()));
      return;
    case kComplexAck:
      log_.Debug("Received Complex Ack");
      deliver(from, apdu.InvokeID, std::vector<uint8_t>(apdu_bytes.begin(), apdu_bytes.end()));
      return;
    case kErrorPDU:
      // The error travels as the unexpected half of the reply, so the caller gets it at once
      // instead of waiting for the timeout.
      deliver(from, apdu.InvokeID,
              std::unexpected(Error(fmt::format("error class {} code {}", bacerr::String(apdu.Error.Class),
                                                bacerr::CodeString(apdu.Error.Code)))));
      return;
    case kUnconfirmedServiceRequest: break;
    default: return;
  }
  Decoder service(apdu.ServiceData);
  if (apdu.UnconfirmedChoice == kIAm) {
    btypes::IAm iam;
    if (auto r = service.IAm(iam); !r) {
      log_.Error("{}", r.error().What());
      return;
    }
    log_.Debug("Received IAM Message {}", btypes::String(iam.ID));
    // Starts from the sender's address and, when the NPDU names a source, takes over its network
    // and station. For an I-Am relayed by a router, Mac is then the router's while Net and Adr are
    // the device's, which is what later requests need to reach it.
    iam.Addr = from;
    if (npdu.Source) {
      if (npdu.Source->Net != 0) {
        log::Module("bacnet").WithField("device-network-address", Value(int64_t{npdu.Source->Net})).Info("");
        iam.Addr.Net = npdu.Source->Net;
      }
      if (!npdu.Source->Adr.empty()) {
        log::Module("bacnet").WithField("device-mstp-mac-address", Value(Hex(npdu.Source->Adr))).Info("");
        iam.Addr.Adr = npdu.Source->Adr;
      }
    }
    utsm_.Publish(static_cast<int>(iam.ID.Instance), std::any(iam));
  } else if (apdu.UnconfirmedChoice == kWhoIs) {
    int32_t low = 0, high = 0;
    (void)service.WhoIs(low, high);  // never answered
  } else {
    log_.Error("Unconfirmed: {} {}", apdu.UnconfirmedChoice, Hex(apdu.ServiceData));
  }
  if (bvlc.Function == kBacFuncForwardedNPDU) log_.Debug("Ignored NDPU Forwarded");
}

Result<size_t> Client::Send(const Address& dest, const NPDU& npdu, std::span<const uint8_t> data,
                            std::optional<SetBroadcastType> broadcast) {
  BacFunc f = kBacFuncUnicast;
  // A station address means one device behind a router, so the function stays unicast even if the
  // other fields read as broadcast.
  if (dest.Adr.empty() && (dest.IsBroadcast() || dest.IsSubBroadcast())) f = kBacFuncBroadcast;
  if (broadcast && broadcast->Set) f = broadcast->BacFunc;
  Encoder e;
  if (auto r = e.BVLC(kBVLCTypeBacnetIP, f, static_cast<uint16_t>(data.size() + 4), data); !r) {
    return std::unexpected(r.error());
  }
  if (log_.Enabled(log::Level::Debug)) log_.Debug("send {}", Hex(e.Bytes()));
  return link_->Send(e.Bytes(), npdu, dest);
}

NPDU Client::requestNPDU(const Address& dest, bool expecting_reply) const {
  NPDU n;
  n.Version = 1;
  n.Destination = dest;
  n.Source = my_address_;
  n.IsNetworkLayerMessage = false;
  n.ExpectingReply = expecting_reply;
  n.Priority = 0;
  // The largest count the octet holds; routers lower it on the way and drop the message at zero.
  n.HopCount = 255;
  return n;
}

// Reserves an invoke ID and records which station may answer it. This must come before the send,
// as deliver drops replies for an ID without a peer. The deadline applies to getting the ID, not
// to the reply. The ID stays taken as long as the returned object lives, so callers keep it until
// they are done.
Result<std::unique_ptr<Client::Transaction>> Client::begin(tsm::TSM::Clock::duration deadline, const Address& peer) {
  auto id = tsm_.ID(tsm::TSM::Clock::now() + deadline);
  if (!id) return std::unexpected(id.error());
  auto tx = std::make_unique<Transaction>(*this, *id);
  std::lock_guard lk(peers_mu_);
  peers_[*id] = peer.Mac;
  return tx;
}

Result<std::vector<uint8_t>> Client::exchange(int id, const Address& dest, const NPDU& npdu,
                                              std::span<const uint8_t> bytes) {
  if (auto sent = Send(dest, npdu, bytes); !sent) return std::unexpected(sent.error());
  // Two results are nested here: the outer one fails when no reply came, the inner one holds the
  // device's answer or its error. The last line returns the inner one, so callers see both
  // failures alike.
  auto got = tsm_.Receive(id, kReplyWait);
  if (!got) return std::unexpected(got.error());
  return std::move(*got);  // APDU octets, or the Error PDU's error
}

Result<PropertyData> Client::ReadProperty(const Device& device, const PropertyData& rp) {
  // Works on a copy because SetLength changes the address. It sets Len to 1 when Adr holds a
  // station, to go with the octet that follows; NewDevice leaves Len at 0.
  Device d = device;
  d.Addr.SetLength();
  auto tx = begin(1s, d.Addr);
  if (!tx) return Wrap("unable to get an transaction id", tx.error());
  const int id = (*tx)->id();
  const NPDU npdu = requestNPDU(d.Addr, true);
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.ReadProperty(static_cast<uint8_t>(id), rp); !r) return std::unexpected(r.error());
  if (auto sent = Send(d.Addr, npdu, e.Bytes()); !sent) {
    std::fprintf(stderr, "bacnet read property send: %s\n", sent.error().What().c_str());
    return std::unexpected(sent.error());
  }
  auto got = tsm_.Receive(id, kReplyWait);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(got->error());
  Decoder dec(**got);
  APDU apdu;
  if (auto r = dec.APDU(apdu); !r) return std::unexpected(r.error());
  PropertyData out;
  if (auto r = dec.ReadProperty(out); !r) return std::unexpected(r.error());
  return out;
}

// Sends the same octets under the same ID up to two times, until decode accepts a reply. A failed
// send, a timeout, an error from the device and an undecodable reply all use up a try; the last
// error goes into the final message.
Result<std::vector<uint8_t>> Client::multipleTries(int id, const Address& dest, const NPDU& npdu,
                                                   std::span<const uint8_t> bytes, uint32_t max_apdu,
                                                   const std::function<Result<>(Decoder&)>& decode) {
  // The octets include the NPDU header, which counts against the limit here: with a limit of 480,
  // 480 octets pass and 481 are refused before anything is sent.
  if (bytes.size() > max_apdu) {
    return Failf("read multiple property is too large (max: {} given: {})", max_apdu, bytes.size());
  }
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = exchange(id, dest, npdu, bytes);
    if (!got) {
      last = got.error().What().starts_with("receive timed out")
                 ? Error(fmt::format("unable to receive id {}", id), got.error())
                 : got.error();
      continue;
    }
    Decoder dec(*got);
    APDU apdu;
    auto r = dec.APDU(apdu);
    if (r) r = decode(dec);
    if (!r) {
      log_.Debug("WEIRD PACKET: {}: {}", r.error().What(), Hex(*got));
      last = r.error();
      continue;
    }
    return got;
  }
  return Failf("failed {} tries: {}", 2, last.What());
}

Result<MultiplePropertyData> Client::ReadMultiProperty(const Device& device, const MultiplePropertyData& rp) {
  Device d = device;
  d.Addr.SetLength();
  auto tx = begin(10s, d.Addr);
  if (!tx) return Wrap("unable to get transaction id", tx.error());
  const int id = (*tx)->id();
  if (auto r = d.CheckADPU(); !r) return std::unexpected(r.error());
  const NPDU npdu = requestNPDU(d.Addr, true);
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.ReadMultipleProperty(static_cast<uint8_t>(id), rp); !r) {
    return Wrap("encoding read multiple property failed", r.error());
  }
  MultiplePropertyData out;
  auto got = multipleTries(id, d.Addr, npdu, e.Bytes(), d.MaxApdu, [&](Decoder& dec) {
    // Cleared because a first reply that failed halfway could leave objects behind that would mix
    // with those of the second.
    out = {};
    return dec.ReadMultiplePropertyAck(out);
  });
  if (!got) return std::unexpected(got.error());
  return out;
}

Result<> Client::WriteProperty(const Device& device, const PropertyData& wp) {
  Device d = device;
  d.Addr.SetLength();
  auto tx = begin(1s, d.Addr);
  if (!tx) return Wrap("unable to get an transaction id", tx.error());
  const int id = (*tx)->id();
  const NPDU npdu = requestNPDU(d.Addr, true);
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.WriteProperty(static_cast<uint8_t>(id), wp); !r) return std::unexpected(r.error());
  Error last;
  // A failed send, a timeout or an undecodable reply leads to a second try, whereas a refusal by
  // the device is final, unlike in multipleTries. If just the acknowledgement was lost, the device
  // receives the same write twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto sent = Send(d.Addr, npdu, e.Bytes()); !sent) {
      last = sent.error();
      continue;
    }
    auto got = tsm_.Receive(id, kReplyWait);
    if (!got) {
      last = got.error();
      continue;
    }
    if (!*got) return std::unexpected(got->error());  // the device refused it
    Decoder dec(**got);
    APDU apdu;
    if (auto r = dec.APDU(apdu); !r) {
      last = r.error();
      continue;
    }
    return {};
  }
  return std::unexpected(last);
}

// MaxApdu must be set on the device: at 0 the size check in multipleTries refuses the request.
Result<> Client::WriteMultiProperty(const Device& device, const MultiplePropertyData& wp) {
  auto tx = begin(1s, device.Addr);
  if (!tx) return Wrap("unable to get an transaction id", tx.error());
  const int id = (*tx)->id();
  const NPDU npdu = requestNPDU(device.Addr, true);
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.WriteMultiProperty(static_cast<uint8_t>(id), wp); !r) return std::unexpected(r.error());
  // Any decoded acknowledgement is success.
  auto got = multipleTries(id, device.Addr, npdu, e.Bytes(), device.MaxApdu, [](Decoder&) -> Result<> { return {}; });
  if (!got) return std::unexpected(got.error());
  return {};
}

Result<std::vector<Device>> Client::WhoIs(WhoIsOpts o) {
  Address dest = broadcast_address_;
  if (o.GlobalBroadcast) o.NetworkNumber = 0xFFFF;
  dest.Net = o.NetworkNumber;
  if (o.Low <= 0) o.Low = 0;
  // Zero counts as unset, so Low 0 with High 0 asks for the full range 0 to 4194303.
  if (o.High <= 0) o.High = kMaxInstance;
  NPDU npdu = requestNPDU(dest, false);
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.WhoIs(static_cast<int32_t>(o.Low), static_cast<int32_t>(o.High)); !r) {
    return std::unexpected(r.error());
  }
  // The destination is a broadcast IP address even on the local network: Original-Broadcast.
  const SetBroadcastType bcast{true, kBacFuncBroadcast};
  std::optional<Error> send_error;
  // The send runs inside Subscribe, not before it, so a fast answer cannot be published ahead of
  // the call.
  const auto answers = utsm_.Subscribe(static_cast<int>(o.Low), static_cast<int>(o.High), {}, [&] {
    if (auto r = Send(dest, npdu, e.Bytes(), bcast); !r) send_error = r.error();
  });
  if (send_error) return std::unexpected(*send_error);
  std::vector<Device> out;
  for (const auto& a : answers) {
    // utsm_ also carries network messages keyed by network number, which can fall into the
    // instance range; the cast lets I-Am records through and skips the rest.
    const auto* iam = std::any_cast<btypes::IAm>(&a);
    if (!iam) continue;
    bool seen = false;
    // The first answer for an instance wins, so a device heard twice, say directly and through a
    // forwarded copy, is listed once.
    for (const auto& d : out) seen = seen || d.ID.Instance == iam->ID.Instance;
    if (seen) continue;
    Device d;
    d.ID = iam->ID;
    d.DeviceID = iam->ID.Instance;
    d.Addr = iam->Addr;
    d.MaxApdu = iam->MaxApdu;
    d.Segmentation = iam->Segmentation;
    d.Vendor = iam->Vendor;
    d.NetworkNumber = iam->Addr.Net;
    d.MacMSTP = iam->Addr.Adr.empty() ? 0 : iam->Addr.Adr[0];
    if (auto ep = iam->Addr.UDPAddr()) {
      d.Ip = fmt::format("{}.{}.{}.{}", ep->IP[0], ep->IP[1], ep->IP[2], ep->IP[3]);
      d.Port = ep->Port;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<> Client::IAm(const Address& dest, const btypes::IAm& iam) {
  NPDU npdu = requestNPDU(dest, false);
  npdu.Source.reset();
  Encoder e;
  e.NPDU(npdu);
  if (auto r = e.IAm(iam); !r) return std::unexpected(r.error());
  auto sent = Send(dest, npdu, e.Bytes());
  if (!sent) return std::unexpected(sent.error());
  return {};
}

Result<> Client::networkQuery(ndpu::NetworkMessageType type, std::vector<std::any>& answers) {
  NPDU npdu;
  npdu.Version = 1;
  npdu.Destination = broadcast_address_;
  npdu.Source = my_address_;
  npdu.IsNetworkLayerMessage = true;
  npdu.NetworkLayerMessageType = type;
  npdu.HopCount = 255;
  Encoder e;
  e.NPDU(npdu);
  const SetBroadcastType bcast{true, kBacFuncBroadcast};
  // The range leaves out 0, the local network, and 65535, the global broadcast. A failed send is
  // not reported as an error to the callers.
  answers = utsm_.Subscribe(1, 65534, {}, [&] { (void)Send(broadcast_address_, npdu, e.Bytes(), bcast); });
  return {};
}

std::vector<Address> Client::WhatIsNetworkNumber() {
  std::vector<std::any> answers;
  (void)networkQuery(ndpu::kWhatIsNetworkNumber, answers);
  // Takes the source address of messages published as an NPDU; router lists that reach the same
  // subscription are skipped.
  std::vector<Address> out;
  for (const auto& a : answers)
    if (const auto* n = std::any_cast<NPDU>(&a); n && n->Source) out.push_back(*n->Source);
  return out;
}

std::vector<Address> Client::WhoIsRouterToNetwork() {
  std::vector<std::any> answers;
  (void)networkQuery(ndpu::kWhoIsRouterToNetwork, answers);
  std::vector<Address> out;
  for (const auto& a : answers)
    if (const auto* l = std::any_cast<std::vector<Address>>(&a)) out.insert(out.end(), l->begin(), l->end());
  return out;
}

// Reads elements first to last, both included, of the device's object list in a single request.
// Element numbers start at 1, as index 0 holds the length.
Result<std::vector<ObjectID>> Client::objectsRange(const Device& device, uint32_t first, uint32_t last) {
  MultiplePropertyData rp;
  Object o;
  o.ID = {kDeviceType, device.ID.Instance};
  for (uint32_t i = first; i <= last; ++i) {
    Property p;
    p.Type = kObjectList;
    p.ArrayIndex = i;
    o.Properties.push_back(std::move(p));
  }
  rp.Objects.push_back(std::move(o));
  auto got = ReadMultiProperty(device, rp);
  if (!got) return Wrap("unable to read multiple properties", got.error());
  if (got->Objects.empty()) return Fail("no data was returned");
  std::vector<ObjectID> out;
  for (const auto& p : got->Objects.front().Properties) {
    const auto* id = p.Data.As<ObjectID>();
    if (!id) return Failf("expected type Object ID, got {}", KindName(p.Data));
    out.push_back(*id);
  }
  return out;
}

// Fills Name and Description in place through the pointers, which lead into the map held by
// Objects. Answers are paired with objects by position, and within an object the name is read from
// slot 0 and the description from slot 1, following the order in which the request was built.
Result<> Client::objectInformation(const Device& device, const std::vector<Object*>& objects) {
  MultiplePropertyData rp;
  for (const auto* o : objects) {
    Object q;
    q.ID = o->ID;
    Property name, desc;
    name.Type = kObjectName;
    desc.Type = kDescription;
    q.Properties = {name, desc};
    rp.Objects.push_back(std::move(q));
  }
  auto got = ReadMultiProperty(device, rp);
  if (!got) return Wrap("unable to read multiple property ", got.error());
  for (size_t k = 0; k < got->Objects.size() && k < objects.size(); ++k) {
    const auto& props = got->Objects[k].Properties;
    if (props.size() < 2) return Failf("expected 2 values for {}, got {}", btypes::String(objects[k]->ID), props.size());
    const auto* n = props[0].Data.As<std::string>();
    if (!n) return Failf("expecting string got {}", KindName(props[0].Data));
    const auto* d = props[1].Data.As<std::string>();
    if (!d) return Failf("expecting string got {}", KindName(props[1].Data));
    objects[k]->Name = *n;
    objects[k]->Description = *d;
  }
  return {};
}

// Works on its own copy of the device and returns it filled; on a failure the caller gets the
// error and none of the objects read so far.
Result<Device> Client::Objects(Device device) {
  device.Objects = ObjectMap{};
  auto list_error = [&](const Error& e) { return Wrap("unable to get object list", e); };
  PropertyData rp;
  rp.Object.ID = {kDeviceType, device.ID.Instance};
  Property len;
  len.Type = kObjectList;
  len.ArrayIndex = 0;
  rp.Object.Properties.push_back(len);
  auto got = ReadProperty(device, rp);
  std::optional<Error> length_error;
  uint32_t count = 0;
  if (!got) {
    length_error = Error("reading property failed", got.error());
  } else if (got->Object.Properties.empty()) {
    length_error = Error("no data was returned");
  } else if (const auto* n = got->Object.Properties.front().Data.As<uint32_t>()) {
    count = *n;
  } else {
    length_error = Error("unable to get object length");
  }
  if (length_error) return list_error(Error("unable to get list length", *length_error));

  // At least one element per request, whatever the device's limit.
  const uint32_t n = std::max<uint32_t>(1, device.MaxApdu / 20);
  // With MaxApdu 480, n is 24, so a list of 50 is read as 1 to 24, 25 to 48 and 49 to 50. An n of
  // 0 would keep this loop from advancing.
  for (uint32_t first = 1; first <= count; first += n) {
    const uint32_t last = std::min(count, first + n - 1);
    auto ids = objectsRange(device, first, last);
    if (!ids) {
      return list_error(Error(fmt::format("unable to retrieve objects between {} and {}", first, last), ids.error()));
    }
    for (const auto& id : *ids) {
      Object o;
      o.ID = id;
      device.Objects.Types[id.Type][id.Instance] = o;
    }
  }

  // Pointers are collected once the map is complete. Types above 128 stay in the result with their
  // ID but get no name or description.
  std::vector<Object*> all;
  for (auto& [type, objects] : device.Objects.Types)
    for (auto& [instance, o] : objects)
      if (type <= 128) all.push_back(&o);
  // Twelve objects are asked for in batches of 5, 5 and 2. One failing batch fails the whole call.
  for (size_t i = 0; i < all.size(); i += 5) {
    std::vector<Object*> batch(all.begin() + static_cast<std::ptrdiff_t>(i),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 5)));
    if (auto r = objectInformation(device, batch); !r) {
      return Wrap("unable to get object's information", r.error());
    }
  }
  return device;
}

}  // namespace corvane::protocol::bacnet
