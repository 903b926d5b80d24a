// A BACnet/IP client: one UDP data link, the transactions of confirmed services (20 at once,
// invoke IDs 1-254) and the subscriptions of broadcast queries. ClientRun receives datagrams and
// hands them to a small fixed pool of handler tasks through a bounded queue (a full queue drops
// the datagram), so a flood never makes unbounded tasks or memory.
//
// A request is completed only by a Simple-ACK, Complex-ACK or Error PDU that comes from the
// station address the request went to under its invoke ID; anything else (a confirmed request,
// a reply from another host) never reaches a waiting request.
//
// Tasks: the caller runs ClientRun in a task of its own; requests may come from any number of
// tasks at once. Close ends ClientRun; the destructor joins the handler tasks.
#pragma once
#include <any>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "protocol/bacnet/btypes/btypes.h"
#include "protocol/bacnet/datalink/datalink.h"
#include "protocol/bacnet/encoding/encoding.h"
#include "protocol/bacnet/tsm/tsm.h"
#include "protocol/bacnet/utsm/utsm.h"
#include "util/error.h"

namespace corvane::protocol::bacnet {

using btypes::Address;
using btypes::Device;
using btypes::MultiplePropertyData;
using btypes::PropertyData;

struct ClientSettings {
  std::string Interface;  // an interface name or an IPv4 address with prefix length
  std::string Ip;         // used when Interface is empty
  int Port = 0;           // 0: 47808
  int SubnetPrefix = 0;   // 0 or less: the prefix of the host interface holding Ip
  uint16_t BufferSize = 0;  // 0: 1500, enough for a full 1476-octet APDU with its headers
  std::optional<log::Log> Logger;
};

struct SetBroadcastType {
  bool Set = false;
  btypes::BacFunc BacFunc = 0;
};

struct WhoIsOpts {
  int64_t Low = 0;
  int64_t High = 0;
  bool GlobalBroadcast = false;
  uint16_t NetworkNumber = 0;
};

class Client {
 public:
  static constexpr uint16_t kDefaultBufferSize = 1500;
  static constexpr int kHandlers = 4;        // handler tasks
  static constexpr size_t kQueueLimit = 64;  // datagrams waiting for a handler

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reader loop; returns when the data link is closed.
  void ClientRun();
  Result<size_t> Send(const Address& dest, const btypes::NPDU& npdu, std::span<const uint8_t> data,
                      std::optional<SetBroadcastType> broadcast = std::nullopt);

  Result<PropertyData> ReadProperty(const Device& device, const PropertyData& rp);
  Result<MultiplePropertyData> ReadMultiProperty(const Device& device, const MultiplePropertyData& rp);
  Result<> WriteProperty(const Device& device, const PropertyData& wp);
  Result<> WriteMultiProperty(const Device& device, const MultiplePropertyData& wp);
  Result<std::vector<Device>> WhoIs(WhoIsOpts opts);
  Result<> IAm(const Address& dest, const btypes::IAm& iam);
  std::vector<Address> WhatIsNetworkNumber();
  std::vector<Address> WhoIsRouterToNetwork();
  // The device with its object list read and each object's name and description.
  Result<Device> Objects(Device device);

  Result<> Close();
  // With close_log the log output would be closed; the process logger is never closed here, so
  // this closes the data link like Close.
  Result<> ClientClose(bool close_log);

  const btypes::Address& MyAddress() const { return my_address_; }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(ClientSettings settings);
  Client(std::unique_ptr<datalink::DataLink> link, uint16_t buffer_size, log::Log log);

  struct Datagram {
    Address from;
    std::vector<uint8_t> bytes;
  };
  void handlerLoop(std::stop_token st);
  void handleMsg(const Address& from, std::span<const uint8_t> data);
  void deliver(const Address& from, uint8_t invoke_id, tsm::Reply reply);
  // An invoke ID whose reply is expected from `peer`; released (with its expectation) by the guard.
  class Transaction;
  Result<std::unique_ptr<Transaction>> begin(tsm::TSM::Clock::duration deadline, const Address& peer);
  btypes::NPDU requestNPDU(const Address& dest, bool expecting_reply) const;
  // One try of a confirmed request: send, wait for the reply, give its APDU octets.
  Result<std::vector<uint8_t>> exchange(int id, const Address& dest, const btypes::NPDU& npdu,
                                        std::span<const uint8_t> bytes);
  // The two tries of ReadPropertyMultiple and WritePropertyMultiple, after the size check against
  // the device's max APDU; `decode` reads the service reply behind the APDU header.
  Result<std::vector<uint8_t>> multipleTries(int id, const Address& dest, const btypes::NPDU& npdu,
                                             std::span<const uint8_t> bytes, uint32_t max_apdu,
                                             const std::function<Result<>(encoding::Decoder&)>& decode);
  Result<std::vector<btypes::ObjectID>> objectsRange(const Device& device, uint32_t first, uint32_t last);
  Result<> objectInformation(const Device& device, const std::vector<btypes::Object*>& objects);
  Result<> networkQuery(btypes::ndpu::NetworkMessageType type, std::vector<std::any>& answers);

  std::unique_ptr<datalink::DataLink> link_;
  const uint16_t buffer_size_;
  const log::Log log_;
  const Address my_address_;
  const Address broadcast_address_;
  tsm::TSM tsm_;
  utsm::Manager utsm_;

  std::mutex peers_mu_;
  std::map<int, std::vector<uint8_t>> peers_;  // invoke ID -> the MAC its reply must come from

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Datagram> queue_;
  std::vector<std::jthread> handlers_;
};

Result<std::unique_ptr<Client>> NewClient(ClientSettings settings);

}  // namespace corvane::protocol::bacnet
