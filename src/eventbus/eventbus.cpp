/*
 * Puts typed subscriptions on top of the untyped bus by wrapping a callback in an adapter that
 * checks an event's concrete record and hands on its payload. Records with a shared payload go
 * through AdaptData, the others through Adapt directly. Prefixed topics are built by the same
 * functions here and in the event records, so publisher and subscriber meet on equal text.
 */
#include "eventbus/eventbus.h"

namespace corvane::eventbus {
namespace {

// Subscribes an adapter that hands the payload of record T to cb.
template <typename T, typename Cb, typename Get>
Subscriber Adapt(Bus& bus, std::string topic, Cb cb, Get get) {
  // Tested here because the lambda below is never empty, so Bus::Subscribe could not notice an
  // empty cb.
  if (!cb) return Subscriber();
  return bus.Subscribe(std::move(topic), [cb = std::move(cb), get](const Event& e) {
    // An event of another record type under the same topic is ignored.
    if (const T* ev = As<T>(e)) get(*ev, cb);
  });
}

// Records carrying a shared payload: null payloads are not passed on.
template <typename T, typename Cb>
Subscriber AdaptData(Bus& bus, std::string_view topic, Cb cb) {
  return Adapt<T>(bus, std::string(topic), std::move(cb), [](const T& ev, const Cb& f) {
    if (ev.data) f(ev.data);
  });
}

}  // namespace

std::string ChannelCmdTopic(std::string_view channel_id) {
  std::string t(kTopicChannelCmdPrefix);
  t += channel_id;
  return t;
}

std::string CustomTopic(std::string_view name) {
  std::string t(kTopicCustomPrefix);
  t += name;
  return t;
}

Bus& SystemBus() {
  static Bus* bus = new Bus();  // never destroyed: tasks may still publish while the process exits
  return *bus;
}

void PublishDeviceData(Bus& bus, std::span<const PointDataPtr> values) {
  if (values.empty()) return;
  auto deliver = bus.Subscribers(kTopicDeviceData);
  // Without subscribers the function ends before any event is built.
  if (!deliver) return;
  // A null entry still goes out as an event; the adapters made by AdaptData skip it.
  for (const auto& v : values) deliver(DeviceDataEvent(v));
}

Subscriber SubscribeDeviceData(Bus& bus, DeviceDataCallback cb) {
  return AdaptData<DeviceDataEvent>(bus, kTopicDeviceData, std::move(cb));
}

Subscriber SubscribeCloudRealtimeData(Bus& bus, PointDataListCallback cb) {
  return AdaptData<CloudRealtimeDataEvent>(bus, kTopicCloudRealtimeData, std::move(cb));
}

Subscriber SubscribeSerialData(Bus& bus, SerialDataListCallback cb) {
  return AdaptData<SerialDataEvent>(bus, kTopicSerialData, std::move(cb));
}

Subscriber SubscribeDataChannelState(Bus& bus, ChannelStateCallback cb) {
  return AdaptData<DataChannelStateEvent>(bus, kTopicDataChannelState, std::move(cb));
}

Subscriber SubscribeDeviceState(Bus& bus, DeviceStateCallback cb) {
  return AdaptData<DeviceStateEvent>(bus, kTopicDeviceState, std::move(cb));
}

Subscriber SubscribeChannelCmd(Bus& bus, std::string_view channel_id, TextCallback cb) {
  // The text is held by value, so there is no null case and an empty line is passed on.
  return Adapt<GatewayMessageEvent>(bus, ChannelCmdTopic(channel_id), std::move(cb),
                                    [](const GatewayMessageEvent& ev, const TextCallback& f) { f(ev.msg); });
}

Subscriber SubscribeCustomMsg(Bus& bus, std::string_view name, ValueCallback cb) {
  return AdaptData<CustomMsgEvent>(bus, CustomTopic(name), std::move(cb));
}

Subscriber SubscribeDeploy(Bus& bus, DeployCallback cb) {
  return Adapt<DeployEvent>(bus, std::string(kTopicDeploy), std::move(cb),
                            [](const DeployEvent&, const DeployCallback& f) { f(); });
}

}  // namespace corvane::eventbus
