#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "peer/lazy_peer.h"

namespace {

bool PeerLoaded() {
  void* h = ::dlopen(CORVANE_LAZY_PEER, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

}  // namespace

// Each test runs in its own process, so each sees the library before its first call.
TEST(LazyLibrary, OpensTheLibraryAtTheFirstCallOnly) {
  ASSERT_FALSE(PeerLoaded());
  // Taking an entry's address does not open it either; calling through it does.
  std::function<int(int, int)> add = &lazy_peer_add;
  EXPECT_FALSE(PeerLoaded());
  EXPECT_EQ(add(40, 2), 42);
  EXPECT_TRUE(PeerLoaded());
  EXPECT_EQ(lazy_peer_add(-5, 3), -2);
}

// The first call of each function goes through the binder; every argument and result must arrive
// as if the call had been direct, the first time and after.
TEST(LazyLibrary, ArgumentsAndResultsPassUnchanged) {
  for (int round = 0; round < 2; ++round) {
    const double want = 1 + 10.0 * 2 + 100.0 * 3 + 1000.0 * 4 + 1e4 * 5 + 1e5 * 6 + 1e6 * 7 + 0.5 + 2 * 1.5 +
                        3 * 2.5 + 4 * 3.5 + 5 * 4.5 + 6 * 5.5 + 7 * 6.5 + 8 * 7.5 + 9 * 8.5;
    EXPECT_DOUBLE_EQ(lazy_peer_mix(1, 2, 3, 4, 5, 6, 7, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5), want);
    EXPECT_DOUBLE_EQ(lazy_peer_sum(3, 1.0, 2.0, 4.0), 1.0 + 4.0 + 12.0);
    const LazyPeerBig b = lazy_peer_big(3);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.v[i], 3 * (i + 1));
    EXPECT_EQ(lazypeer::Greet("plant"), "hello, plant");
  }
}

TEST(LazyLibrary, ExceptionsCrossTheEntryPoint) {
  try {
    lazypeer::Throw("from the peer");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the peer");
  }
}

// Threads racing on the first call all reach the library.
TEST(LazyLibrary, FirstCallsFromManyThreads) {
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < 1000; ++i)
        if (lazy_peer_add(t, i) != t + i) ++wrong;
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A library or function that is not there ends the process with a line naming both: the call
// has no way to report it.
TEST(LazyLibraryDeathTest, MissingLibraryOrFunctionEndsTheProcessSaying) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lazy_absent_fn(1), "absent peer library not available \\(libcorvane-absent\\.so\\.9.*; lazy_absent_fn cannot be called");
  EXPECT_DEATH(lazy_other_fn(1), "other peer library not available \\(it has no lazy_other_fn\\); lazy_other_fn cannot be called");
}
