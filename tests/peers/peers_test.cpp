// The peers that `make test` starts answer on loopback.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Frees contexts whose connect failed too: hiredis reports an error inside a context that still
// has to be freed.
struct RedisDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};

TEST(Peers, RedisAnswersSetAndGet) {
  const char* addr = std::getenv("CORVANE_REDIS_ADDR");
  if (addr == nullptr) GTEST_SKIP() << "CORVANE_REDIS_ADDR not set (peers not started)";
  std::string a(addr);
  // Splits at the last colon, so a host that contains colons stays whole.
  auto colon = a.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  timeval tv{2, 0};
  std::unique_ptr<redisContext, RedisDeleter> c(
      redisConnectWithTimeout(a.substr(0, colon).c_str(), std::stoi(a.substr(colon + 1)), tv));
  ASSERT_TRUE(c && c->err == 0) << (c ? c->errstr : "no context");
  // The connect timeout does not cover commands; this bounds them, so a silent server fails the
  // test instead of hanging it.
  redisSetTimeout(c.get(), tv);
  auto* r = static_cast<redisReply*>(redisCommand(c.get(), "SET %s %s", "corvane:test:peers", "42"));
  ASSERT_NE(r, nullptr);
  freeReplyObject(r);
  r = static_cast<redisReply*>(redisCommand(c.get(), "GET %s", "corvane:test:peers"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(r->str, r->len), "42");
  freeReplyObject(r);
  // Removes the key so that a later run can't read this run's value.
  freeReplyObject(redisCommand(c.get(), "DEL %s", "corvane:test:peers"));
}

}  // namespace
