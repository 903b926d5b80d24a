/*
 * Exercises the publish and subscribe bus, the typed adapters for system records, and the log bus
 * with its writer and hook. An event names its topic through EventID, and Publish calls that
 * topic's subscribers one after another in the publishing thread, so the tests can read their
 * captured results as soon as Publish returns. Numbered Subscriber handles remove subscriptions.
 * The tests use local Bus objects except where they compare the two process-wide buses, whose
 * subscriptions must be released by hand.
 */
#include "eventbus/eventbus.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventbus/logbus.h"

namespace corvane::eventbus {
namespace {

// The comma expression sets the zone as a side effect of initializing the constant, before the
// test bodies run.
const bool kZone = (SetLocalZone("Asia/Shanghai"), true);

// The topic is chosen per object, so this one type can be published on any topic, including one
// that belongs to a system record.
struct TestEvent final : Event {
  explicit TestEvent(std::string t, int v = 0) : topic(std::move(t)), value(v) {}
  std::string_view EventID() const override { return topic; }
  std::string topic;
  int value;
};

// ---- the bus ----

TEST(EventBus, NoSubscribersDropsTheEvent) {
  Bus bus;
  // Publishing must not create the topic as a side effect, which the next check confirms.
  bus.Publish(TestEvent("nobody"));
  EXPECT_FALSE(bus.HasTopic("nobody"));
}

TEST(EventBus, DeliversInSubscriptionOrderInThePublisherThread) {
  Bus bus;
  std::vector<std::string> calls;
  const auto self = std::this_thread::get_id();
  // The returned handle is dropped, yet the callback keeps being called: a subscription ends
  // through Unsubscribe, not through the handle's destruction.
  bus.Subscribe("t", [&](const Event& e) {
    EXPECT_EQ(std::this_thread::get_id(), self);
    calls.push_back("first:" + std::to_string(As<TestEvent>(e)->value));
  });
  bus.Subscribe("other", [&](const Event&) { calls.push_back("other"); });
  bus.Subscribe("t", [&](const Event& e) {
    EXPECT_EQ(std::this_thread::get_id(), self);
    calls.push_back("second:" + std::to_string(As<TestEvent>(e)->value));
  });
  bus.Publish(TestEvent("t", 1));
  bus.Publish(TestEvent("t", 2));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "second:1", "first:2", "second:2"}));
}

TEST(EventBus, OneCounterPerBusAcrossTopics) {
  Bus a, b;
  // The counter of a runs on across topics, giving x number 0 and y number 1, while b starts again
  // at 0.
  auto s0 = a.Subscribe("x", [](const Event&) {});
  auto s1 = a.Subscribe("y", [](const Event&) {});
  auto b0 = b.Subscribe("x", [](const Event&) {});
  s0.Unsubscribe();
  auto s2 = a.Subscribe("x", [](const Event&) {});  // numbers are never reused
  EXPECT_EQ(s0.Number(), 0u);
  EXPECT_EQ(s1.Number(), 1u);
  EXPECT_EQ(s2.Number(), 2u);
  EXPECT_EQ(b0.Number(), 0u);
  EXPECT_EQ(s1.Topic(), "y");

  // The process buses count independently of each other.
  auto sys1 = SubscribeDeploy([] {});
  // This subscription sits between the two system ones on purpose. If the buses shared a counter,
  // sys2 would be sys1 + 2 instead of sys1 + 1.
  auto log1 = logbus::SubscribeSystemLog([](const std::string&) {});
  auto sys2 = SubscribeDeviceData([](const PointDataPtr&) {});
  EXPECT_EQ(sys2.Number(), sys1.Number() + 1);
  // These buses live as long as the process, so callbacks left here would still be registered
  // during later tests.
  sys1.Unsubscribe();
  sys2.Unsubscribe();
  log1.Unsubscribe();
  EXPECT_NE(&SystemBus(), &logbus::LogBus());
}

TEST(EventBus, UnsubscribeKeepsTheOthersInOrderAndRemovesEmptyTopics) {
  Bus bus;
  std::string calls;
  auto a = bus.Subscribe("t", [&](const Event&) { calls += 'a'; });
  auto b = bus.Subscribe("t", [&](const Event&) { calls += 'b'; });
  auto c = bus.Subscribe("t", [&](const Event&) { calls += 'c'; });
  b.Unsubscribe();
  b.Unsubscribe();            // harmless
  bus.Unsubscribe("t", 99);   // unknown number
  bus.Unsubscribe("zz", 0);   // unknown topic
  bus.Publish(TestEvent("t"));
  EXPECT_EQ(calls, "ac");
  EXPECT_EQ(bus.SubscriptionCount("t"), 2u);
  // Removing the last two subscribers must also remove the topic entry itself, so short-lived
  // topics do not pile up.
  c.Unsubscribe();
  a.Unsubscribe();
  EXPECT_FALSE(bus.HasTopic("t"));
  bus.Publish(TestEvent("t"));
  EXPECT_EQ(calls, "ac");
  Subscriber().Unsubscribe();  // an empty handle does nothing
}

TEST(EventBus, ChangesDuringAPublicationApplyToLaterOnes) {
  Bus bus;
  std::string calls;
  // Both handles are declared before the first callback because it captures them by reference; b
  // is filled in further down, before anything is published.
  Subscriber b, late;
  auto a = bus.Subscribe("t", [&](const Event&) {
    calls += 'a';
    b.Unsubscribe();  // b was copied into this publication: still called once
    if (!late.Valid()) late = bus.Subscribe("t", [&](const Event&) { calls += 'n'; });
  });
  b = bus.Subscribe("t", [&](const Event&) { calls += 'b'; });
  bus.Publish(TestEvent("t"));
  EXPECT_EQ(calls, "ab");
  bus.Publish(TestEvent("t"));
  // The first publication runs a and b, giving "ab", although a removes b and adds the new
  // callback meanwhile. The second runs a and then the new one, adding "an". The Valid check keeps
  // a from subscribing it twice.
  EXPECT_EQ(calls, "aban");
}

TEST(EventBus, CallbacksMayUnsubscribeThemselvesAndPublish) {
  Bus bus;
  int once = 0, nested = 0;
  // The handle must exist before Subscribe is called, since the callback captures it by reference
  // and uses it to remove itself.
  Subscriber self;
  self = bus.Subscribe("t", [&](const Event&) {
    ++once;
    self.Unsubscribe();
    bus.Publish(TestEvent("inner"));  // no deadlock: the mutex is not held during delivery
  });
  bus.Subscribe("inner", [&](const Event&) { ++nested; });
  bus.Publish(TestEvent("t"));
  bus.Publish(TestEvent("t"));
  // The second publication of "t" finds no subscriber left, so neither counter moves again.
  EXPECT_EQ(once, 1);
  EXPECT_EQ(nested, 1);
}

TEST(EventBus, AThrowingCallbackUnwindsIntoThePublisherAndLeavesTheBusUsable) {
  Bus bus;
  std::string calls;
  bool fail = true;
  bus.Subscribe("t", [&](const Event&) { calls += 'a'; });
  bus.Subscribe("t", [&](const Event&) {
    calls += 'x';
    if (fail) throw std::runtime_error("boom");
  });
  bus.Subscribe("t", [&](const Event&) { calls += 'c'; });
  EXPECT_THROW(bus.Publish(TestEvent("t")), std::runtime_error);
  EXPECT_EQ(calls, "ax");  // the callbacks after the fault are skipped
  fail = false;
  auto d = bus.Subscribe("t", [&](const Event&) { calls += 'd'; });
  bus.Publish(TestEvent("t"));
  // The first publication stopped at "ax"; with the fault switched off, the second adds "axcd", so
  // the subscriber list survived the exception intact.
  EXPECT_EQ(calls, "axaxcd");
  // The three earlier subscriptions took 0 to 2, and the failed publication used up no number.
  EXPECT_EQ(d.Number(), 3u);
}

TEST(EventBus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  // Relaxed increments are enough, because the joins below order them before the final load.
  std::atomic<int> stable{0};
  bus.Subscribe("t", [&](const Event&) { stable.fetch_add(1, std::memory_order_relaxed); });
  std::atomic<bool> stop{false};
  // Changes the list of "t" while it is being published, and makes "other" appear and vanish, so
  // topic creation and removal run concurrently with delivery too.
  std::thread churn([&] {
    while (!stop.load()) {
      auto s = bus.Subscribe("t", [](const Event&) {});
      auto o = bus.Subscribe("other", [](const Event&) {});
      s.Unsubscribe();
      o.Unsubscribe();
    }
  });
  std::vector<std::thread> pubs;
  for (int i = 0; i < 4; ++i)
    pubs.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) bus.Publish(TestEvent("t"));
    });
  for (auto& t : pubs) t.join();
  // Set only after the publishers have finished, so the subscription changes overlap their whole
  // run.
  stop = true;
  churn.join();
  // 4 publishers times 5000 events: the permanent subscriber must miss none and see none twice.
  EXPECT_EQ(stable.load(), 20000);
  EXPECT_EQ(bus.SubscriptionCount("t"), 1u);
  EXPECT_FALSE(bus.HasTopic("other"));
}

// ---- the system bus records ----

TEST(EventBusSystem, EachSubscriptionGetsItsPayload) {
  Bus bus;
  std::vector<std::string> got;
  SubscribeDeviceData(bus, [&](const PointDataPtr& p) { got.push_back("data:" + p->PointID); });
  SubscribeCloudRealtimeData(bus, [&](const PointDataListPtr& l) { got.push_back("cloud:" + std::to_string(l->size())); });
  SubscribeSerialData(bus, [&](const SerialDataListPtr& l) { got.push_back("serial:" + (*l)[0].DeviceID); });
  SubscribeDataChannelState(bus, [&](const ChannelStatePtr& s) { got.push_back("channel:" + s->ChannelID); });
  SubscribeDeviceState(bus, [&](const DeviceStatePtr& s) { got.push_back("device:" + s->DeviceID); });
  // The name given here is only the tail of the topic, which becomes "custom.alarm"; the message
  // named "other" therefore goes nowhere.
  SubscribeCustomMsg(bus, "alarm", [&](const ValuePtr& v) { got.push_back("custom:" + v->ToText()); });
  SubscribeDeploy(bus, [&] { got.push_back("deploy"); });

  iot::PointData p{"d", "p1", Value(1L), 0, Time(), false};
  bus.Publish(DeviceDataEvent(p));
  bus.Publish(CloudRealtimeDataEvent(std::vector<iot::PointData>{p, p}));
  bus.Publish(SerialDataEvent(std::vector<iot::SerialData>{{"sd", "p", {}, "", "", ""}}));
  bus.Publish(DataChannelStateEvent(iot::ChannelState{"", "ch", true, true, Time()}));
  iot::DeviceState ds;
  ds.DeviceID = "dev";
  bus.Publish(DeviceStateEvent(ds));
  bus.Publish(CustomMsgEvent("alarm", Value("hot")));
  bus.Publish(CustomMsgEvent("other", Value("cold")));
  bus.Publish(DeployEvent());
  bus.Publish(DeployEvent());
  bus.Publish(DeviceDataEvent(PointDataPtr()));  // no payload: not passed on
  // Ten publications leave eight entries: the custom message for "other" and the device event with
  // a null payload are missing.
  EXPECT_EQ(got, (std::vector<std::string>{"data:p1", "cloud:2", "serial:sd", "channel:ch", "device:dev", "custom:hot",
                                           "deploy", "deploy"}));
  EXPECT_TRUE(bus.HasTopic("iot.edge.deviceState"));
  EXPECT_TRUE(bus.HasTopic("custom.alarm"));
}

TEST(EventBusSystem, PayloadIsSharedBetweenSubscribers) {
  Bus bus;
  std::vector<const iot::PointData*> seen;
  PointDataPtr kept;
  SubscribeDeviceData(bus, [&](const PointDataPtr& p) { seen.push_back(p.get()); });
  SubscribeDeviceData(bus, [&](const PointDataPtr& p) {
    seen.push_back(p.get());
    kept = p;  // a subscriber may hold on to the value
  });
  // Passing a shared pointer to the event must hand on that same object, so both subscribers are
  // compared by address and not by content.
  auto data = std::make_shared<const iot::PointData>(iot::PointData{"d", "p", Value(2.5), 0, Time(), false});
  bus.Publish(DeviceDataEvent(data));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], data.get());
  EXPECT_EQ(seen[1], data.get());
  EXPECT_EQ(kept, data);
}

TEST(EventBusSystem, ChannelCmdLinesReachOnlyTheirChannel) {
  Bus bus;
  std::vector<std::string> a, b;
  auto sa = SubscribeChannelCmd(bus, "A", [&](const std::string& line) { a.push_back(line); });
  SubscribeChannelCmd(bus, "B", [&](const std::string& line) { b.push_back(line); });
  GatewayMessageEvent ev("A", "read ok\n");
  EXPECT_EQ(ev.EventID(), "iot.edge.channel.cmd.A");
  bus.Publish(ev);
  bus.Publish(GatewayMessageEvent("B", "timeout"));
  // "AB" begins with the id of channel A, so this would reach A if topics were matched by prefix.
  bus.Publish(GatewayMessageEvent("AB", "neither"));
  EXPECT_EQ(a, (std::vector<std::string>{"read ok\n"}));
  EXPECT_EQ(b, (std::vector<std::string>{"timeout"}));
  sa.Unsubscribe();
  bus.Publish(GatewayMessageEvent("A", "after"));
  EXPECT_EQ(a.size(), 1u);
}

TEST(EventBusSystem, AdaptersIgnoreForeignRecordsOnTheirTopic) {
  Bus bus;
  int calls = 0;
  SubscribeDeviceData(bus, [&](const PointDataPtr&) { ++calls; });
  // The topic matches but the record type does not, so the adapter has to check the type before it
  // reads a payload.
  bus.Publish(TestEvent("iot.edge.deviceData"));
  EXPECT_EQ(calls, 0);
}

// ---- the log bus ----

TEST(EventBusLog, WriterPublishesExactlyWhatItIsGiven) {
  Bus bus;
  std::vector<std::string> lines;
  auto s = logbus::SubscribeSystemLog(bus, [&](const std::string& l) { lines.push_back(l); });
  logbus::Writer w(bus);
  // The trailing newline is part of the text and must arrive untouched; the returned count covers
  // it as well.
  std::string text = "time=x level=info msg=a\n";
  auto n = w.Write(text);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, text.size());
  EXPECT_EQ(lines, (std::vector<std::string>{text}));
  EXPECT_EQ(s.Number(), 0u);
}

TEST(EventBusLog, HookPublishesOnePlainLinePerEntry) {
  Bus bus;
  std::vector<std::string> lines;
  logbus::SubscribeSystemLog(bus, [&](const std::string& l) { lines.push_back(l); });
  auto hook = logbus::NewHook(bus);
  EXPECT_EQ(hook->Levels(), log::LevelsUpTo(log::Level::Debug));
  // 678000000 ns prints as .678. In the expected line, values containing spaces are quoted and
  // single words such as cache are not.
  log::Entry e{Time::Local(2024, 1, 2, 3, 4, 5, 678000000), log::Level::Info, "cache ready", {{"module", Value("cache")}}};
  ASSERT_TRUE(hook->Fire(e));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time=\"2024-01-02 03:04:05.678\" level=info msg=\"cache ready\" module=cache\n");
}

TEST(EventBusLog, LoggerEntriesReachTheBusAtTheHookLevels) {
  Bus bus;
  std::vector<std::string> lines;
  log::Logger logger;
  // Discards the logger's ordinary output, leaving the hook as the path under test.
  logger.SetOutput([](std::string_view) {});
  // The logger itself lets everything through, so a missing trace line can only be due to the
  // hook's levels.
  logger.SetLevel(log::Level::Trace);
  logger.AddHook(logbus::NewHook(bus));
  logbus::SubscribeSystemLog(bus, [&](const std::string& l) {
    lines.push_back(l);
    logger.Write(log::Level::Info, {}, "logged by a subscriber");  // must not loop
  });
  logger.Write(log::Level::Info, {{"module", Value("cache")}}, "started");
  logger.Write(log::Level::Debug, {}, "detail");
  logger.Write(log::Level::Trace, {}, "too fine");
  // Two lines from three entries: trace is above the hook's range, and the entries written inside
  // the subscriber are not published again, which would otherwise recurse without end.
  ASSERT_EQ(lines.size(), 2u);
  // The time is the current clock, so only the start and the tail of each line are compared.
  EXPECT_EQ(lines[0].rfind("time=\"", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" level=info msg=started module=cache\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=debug msg=detail\n"), std::string::npos) << lines[1];
}

TEST(EventBusLog, HookReturnsFormatterAndWriterErrors) {
  // The writer here succeeds, so the error can come only from the formatter; the second hook
  // reverses the roles.
  logbus::Hook bad_format([](std::string_view b) -> Result<size_t> { return b.size(); }, {log::Level::Info},
                          [](const log::Entry&) -> Result<std::string> { return Fail("no format"); });
  auto r = bad_format.Fire(log::Entry{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no format");
  logbus::Hook bad_write([](std::string_view) -> Result<size_t> { return Fail("disk full"); }, {log::Level::Info},
                         [](const log::Entry&) -> Result<std::string> { return std::string("x\n"); });
  r = bad_write.Fire(log::Entry{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "disk full");
}

}  // namespace
}  // namespace corvane::eventbus
