// The system bus: processed values, northbound value lists, series, channel and device states,
// channel log lines, deploy notices and custom messages.
#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventbus/bus.h"
#include "iot/iot.h"
#include "util/value.h"

namespace corvane::eventbus {

inline constexpr std::string_view kTopicDeviceData = "iot.edge.deviceData";
inline constexpr std::string_view kTopicCloudRealtimeData = "iot.cloud.deviceData";
inline constexpr std::string_view kTopicSerialData = "iot.cloud.serialData";
inline constexpr std::string_view kTopicDataChannelState = "iot.edge.dataChannelState";
inline constexpr std::string_view kTopicDeviceState = "iot.edge.deviceState";
inline constexpr std::string_view kTopicChannelCmdPrefix = "iot.edge.channel.cmd.";
inline constexpr std::string_view kTopicCustomPrefix = "custom.";
inline constexpr std::string_view kTopicDeploy = "iot.edge.deploy";

std::string ChannelCmdTopic(std::string_view channel_id);  // "iot.edge.channel.cmd." + ID
std::string CustomTopic(std::string_view name);            // "custom." + name

using PointDataPtr = std::shared_ptr<const iot::PointData>;
using PointDataListPtr = std::shared_ptr<const std::vector<iot::PointData>>;
using SerialDataListPtr = std::shared_ptr<const std::vector<iot::SerialData>>;
using ChannelStatePtr = std::shared_ptr<const iot::ChannelState>;
using DeviceStatePtr = std::shared_ptr<const iot::DeviceState>;
using ValuePtr = std::shared_ptr<const Value>;

// Event records. Each is built with its payload and published; subscribers get the payload.

// "iot.edge.deviceData": one processed value.
struct DeviceDataEvent final : Event {
  explicit DeviceDataEvent(PointDataPtr d) : data(std::move(d)) {}
  explicit DeviceDataEvent(iot::PointData d) : data(std::make_shared<const iot::PointData>(std::move(d))) {}
  std::string_view EventID() const override { return kTopicDeviceData; }
  const PointDataPtr data;
};

// "iot.cloud.deviceData": values for the northbound side.
struct CloudRealtimeDataEvent final : Event {
  explicit CloudRealtimeDataEvent(PointDataListPtr d) : data(std::move(d)) {}
  explicit CloudRealtimeDataEvent(std::vector<iot::PointData> d)
      : data(std::make_shared<const std::vector<iot::PointData>>(std::move(d))) {}
  std::string_view EventID() const override { return kTopicCloudRealtimeData; }
  const PointDataListPtr data;
};

// "iot.cloud.serialData": series of timestamped values.
struct SerialDataEvent final : Event {
  explicit SerialDataEvent(SerialDataListPtr d) : data(std::move(d)) {}
  explicit SerialDataEvent(std::vector<iot::SerialData> d)
      : data(std::make_shared<const std::vector<iot::SerialData>>(std::move(d))) {}
  std::string_view EventID() const override { return kTopicSerialData; }
  const SerialDataListPtr data;
};

// "iot.edge.dataChannelState": a channel's debounced connection change.
struct DataChannelStateEvent final : Event {
  explicit DataChannelStateEvent(ChannelStatePtr d) : data(std::move(d)) {}
  explicit DataChannelStateEvent(iot::ChannelState d) : data(std::make_shared<const iot::ChannelState>(std::move(d))) {}
  std::string_view EventID() const override { return kTopicDataChannelState; }
  const ChannelStatePtr data;
};

// "iot.edge.deviceState": the topic its subscribers listen on.
struct DeviceStateEvent final : Event {
  explicit DeviceStateEvent(DeviceStatePtr d) : data(std::move(d)) {}
  explicit DeviceStateEvent(iot::DeviceState d) : data(std::make_shared<const iot::DeviceState>(std::move(d))) {}
  std::string_view EventID() const override { return kTopicDeviceState; }
  const DeviceStatePtr data;
};

// "iot.edge.channel.cmd." + channel ID: one log line of an inspected channel.
struct GatewayMessageEvent final : Event {
  GatewayMessageEvent(std::string channel_id, std::string message)
      : channelID(std::move(channel_id)), msg(std::move(message)), topic_(ChannelCmdTopic(channelID)) {}
  std::string_view EventID() const override { return topic_; }
  const std::string channelID;
  const std::string msg;

 private:
  const std::string topic_;
};

// "custom." + topic: a free-form message for the subscribers of that name.
struct CustomMsgEvent final : Event {
  CustomMsgEvent(std::string name, Value d)
      : topic(std::move(name)), data(std::make_shared<const Value>(std::move(d))), topic_(CustomTopic(topic)) {}
  CustomMsgEvent(std::string name, ValuePtr d) : topic(std::move(name)), data(std::move(d)), topic_(CustomTopic(topic)) {}
  std::string_view EventID() const override { return topic_; }
  const std::string topic;
  const ValuePtr data;

 private:
  const std::string topic_;
};

// "iot.edge.deploy": a deploy package was applied and the channels restarted.
struct DeployEvent final : Event {
  std::string_view EventID() const override { return kTopicDeploy; }
};

// The process-wide system bus (created on first use, never destroyed).
Bus& SystemBus();
// Publishes on the system bus.
inline void Publish(const Event& e) { SystemBus().Publish(e); }
// One DeviceDataEvent per value, in list order, as one publication (the subscriptions are looked
// up once); every subscriber has the value before the next one goes out.
void PublishDeviceData(Bus& bus, std::span<const PointDataPtr> values);

// Subscriptions with typed callbacks. Each registers one adapter that checks the record, takes its
// payload and calls the callback (events without a payload are not passed on). The overloads with a
// Bus subscribe there instead of on the system bus.
using DeviceDataCallback = std::function<void(const PointDataPtr&)>;
using PointDataListCallback = std::function<void(const PointDataListPtr&)>;
using SerialDataListCallback = std::function<void(const SerialDataListPtr&)>;
using ChannelStateCallback = std::function<void(const ChannelStatePtr&)>;
using DeviceStateCallback = std::function<void(const DeviceStatePtr&)>;
using TextCallback = std::function<void(const std::string&)>;
using ValueCallback = std::function<void(const ValuePtr&)>;
using DeployCallback = std::function<void()>;

Subscriber SubscribeDeviceData(Bus& bus, DeviceDataCallback cb);
Subscriber SubscribeCloudRealtimeData(Bus& bus, PointDataListCallback cb);
Subscriber SubscribeSerialData(Bus& bus, SerialDataListCallback cb);
Subscriber SubscribeDataChannelState(Bus& bus, ChannelStateCallback cb);
Subscriber SubscribeDeviceState(Bus& bus, DeviceStateCallback cb);
Subscriber SubscribeChannelCmd(Bus& bus, std::string_view channel_id, TextCallback cb);
Subscriber SubscribeCustomMsg(Bus& bus, std::string_view name, ValueCallback cb);
Subscriber SubscribeDeploy(Bus& bus, DeployCallback cb);

inline Subscriber SubscribeDeviceData(DeviceDataCallback cb) { return SubscribeDeviceData(SystemBus(), std::move(cb)); }
inline Subscriber SubscribeCloudRealtimeData(PointDataListCallback cb) {
  return SubscribeCloudRealtimeData(SystemBus(), std::move(cb));
}
inline Subscriber SubscribeSerialData(SerialDataListCallback cb) { return SubscribeSerialData(SystemBus(), std::move(cb)); }
inline Subscriber SubscribeDataChannelState(ChannelStateCallback cb) {
  return SubscribeDataChannelState(SystemBus(), std::move(cb));
}
inline Subscriber SubscribeDeviceState(DeviceStateCallback cb) { return SubscribeDeviceState(SystemBus(), std::move(cb)); }
inline Subscriber SubscribeChannelCmd(std::string_view channel_id, TextCallback cb) {
  return SubscribeChannelCmd(SystemBus(), channel_id, std::move(cb));
}
inline Subscriber SubscribeCustomMsg(std::string_view name, ValueCallback cb) {
  return SubscribeCustomMsg(SystemBus(), name, std::move(cb));
}
inline Subscriber SubscribeDeploy(DeployCallback cb) { return SubscribeDeploy(SystemBus(), std::move(cb)); }

}  // namespace corvane::eventbus
