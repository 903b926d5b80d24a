/*
 * Checks the small building blocks of the util folder: times and calendar dates, the variant value
 * and its JSON, URL escaping, shared texts, the recursive lock and the attributes for spawned
 * children. Most tests run a table of edge cases through a conversion and, where there is one,
 * back again. The lock tests use real threads, and the last test starts real child processes. A
 * global environment sets the local zone before any test runs, and the expected local times depend
 * on it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"
#include "util/recursive_lock.h"
#include "util/shared_text.h"
#include "util/spawn.h"
#include "util/time.h"
#include "util/url.h"
#include "util/value.h"

using namespace corvane;

namespace {
// Fixes the local zone, so the +08:00 texts below hold on any machine.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// Registering from the initializer of a constant puts the environment in place before the tests
// start. Googletest takes ownership of the object, so it is not deleted here.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);
}  // namespace

TEST(Time, Rfc3339WritesFractionTrimmedAndZone) {
  struct Case { Time t; const char* want; };
  // The zero time is the start of year 1 in UTC. The last case is one millisecond past midnight
  // UTC but prints as 08:00, because FromUnixMilli gives a time in the local zone.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Utc(2024, 1, 16, 0, 0, 0, 500000000), "2024-01-16T00:00:00.5Z"},
      {Time::Utc(2024, 1, 16, 0, 0, 0, 123456789), "2024-01-16T00:00:00.123456789Z"},
      {Time::Local(2024, 1, 16, 8, 30, 15), "2024-01-16T08:30:15+08:00"},
      {Time::FromUnixMilli(1705363200001), "2024-01-16T08:00:00.001+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.Rfc3339Nano(), c.want);
}

TEST(Time, ParseRfc3339) {
  auto t = Time::ParseRfc3339("2024-03-18T09:01:02.25-05:30");
  ASSERT_TRUE(t);
  // The sign covers the minutes too: -05:30 is -19800 seconds.
  EXPECT_EQ(t->Offset(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(t->Nanosecond(), 250000000);
  EXPECT_EQ(t->Rfc3339Nano(), "2024-03-18T09:01:02.25-05:30");
  // 09:01:02.25 at -05:30 is 14:31:02.25 in UTC.
  EXPECT_EQ(t->UnixMilli(), Time::Utc(2024, 3, 18, 14, 31, 2, 250000000).UnixMilli());
  // In turn: a space in place of the T, no zone, a day that February lacks, no time at all, text
  // after the zone, and a dot without digits.
  for (const char* bad : {"2024-03-18 09:01:02Z", "2024-03-18T09:01:02", "2024-02-30T00:00:00Z", "x",
                          "2024-03-18T09:01:02Zjunk", "2024-03-18T09:01:02.Z"})
    EXPECT_FALSE(Time::ParseRfc3339(bad)) << bad;
}

TEST(Time, NegativeMillisAndTruncate) {
  // One millisecond before the epoch lies in second -1 with a fraction of .999, so the split has
  // to round down and not toward zero.
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  Time t = Time::Local(2024, 5, 1, 9, 59, 59, 999000000);
  // 09:59:59.999 goes down to 09:00 and is not rounded up to 10:00.
  EXPECT_EQ(t.Truncate(std::chrono::hours(1)).Format("%Y%m%d-%H%M"), "20240501-0900");
}

// Every time, the zero time and the first and last nanosecond of a second included, is a value;
// only the empty optional is none.
TEST(Time, OptionalTimeHoldsEveryTime) {
  // With no room for a separate flag, "none" has to be a state inside Time's own bytes that no
  // real time uses. The loop below tries the times at the edges.
  static_assert(sizeof(OptionalTime) == sizeof(Time));
  OptionalTime none;
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(std::optional<Time>(none).has_value());
  EXPECT_TRUE(none == std::nullopt);
  for (const Time& t : {Time(), Time::FromUnix(0, 0), Time::FromUnix(-1, 999999999), Time::Utc(9999, 12, 31, 23, 59, 59, 999999999)}) {
    OptionalTime o = t;
    ASSERT_TRUE(o.has_value()) << t.Rfc3339Nano();
    EXPECT_EQ(*o, t);
    // Equal times may have different offsets, so the offset is checked by itself.
    EXPECT_EQ(o->Offset(), t.Offset());
    EXPECT_TRUE(o == t);
    EXPECT_FALSE(o == none);
    EXPECT_EQ(std::optional<Time>(o), std::optional<Time>(t));
    EXPECT_EQ(OptionalTime(std::optional<Time>(t)), o);
    o.reset();
    EXPECT_EQ(o, none);
    EXPECT_EQ(o.value_or(t), t);
    // An empty one behaves like std::optional: value_or gives the fallback and value throws.
    EXPECT_THROW(o.value(), std::bad_optional_access);
  }
}

TEST(Time, CalendarDatesAndDayCounts) {
  struct Case { int64_t days, year; unsigned month, day; };
  // Days count from 1970-01-01 as 0. The cases sit around leap days: 1900 has none, so day -25509
  // is February 28 and -25508 is already March 1, while 2000 has its February 29 at 11016.
  const Case cases[] = {
      {-719469, 0, 2, 29},     {-719468, 0, 3, 1},       {-719163, 0, 12, 31},  {-719162, 1, 1, 1},
      {-25569, 1899, 12, 30},  {-25509, 1900, 2, 28},    {-25508, 1900, 3, 1},  {-1, 1969, 12, 31},
      {0, 1970, 1, 1},         {11016, 2000, 2, 29},     {11017, 2000, 3, 1},   {47541, 2100, 3, 1},
      {146096, 2369, 12, 31},  {146097, 2370, 1, 1},     {2932896, 9999, 12, 31},
  };
  for (const auto& c : cases) {
    const CivilDate d = DateFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
    EXPECT_EQ(DaysFromDate(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    // Whole 400-year cycles away, on both sides of the direct range and far outside std::chrono's years.
    for (int64_t k : {-3000000000LL, -69LL, -68LL, -1LL, 1LL, 68LL, 69LL, 25000LL, 3000000000LL}) {
      // 400 years have 400 * 365 + 97 = 146097 days, so moving by whole cycles changes the year
      // and keeps month and day. With k = 1, day 0 becomes 2370-01-01.
      const CivilDate far = DateFromDays(c.days + k * 146097);
      EXPECT_EQ(far.year, c.year + 400 * k) << c.days << " " << k;
      EXPECT_EQ(far.month, c.month);
      EXPECT_EQ(far.day, c.day);
      EXPECT_EQ(DaysFromDate(c.year + 400 * k, c.month, c.day), c.days + k * 146097);
    }
  }
  // Every day of two cycles around the epoch goes there and back, one day after the last.
  CivilDate prev = DateFromDays(-146098);
  // The day before the range seeds prev, so that the first day is also checked against the one
  // before it.
  for (int64_t n = -146097; n <= 146097; ++n) {
    const CivilDate d = DateFromDays(n);
    ASSERT_EQ(DaysFromDate(d.year, d.month, d.day), n);
    // One of three steps must hold: the next day of the month, the first of the next month, or
    // January 1 after December 31.
    const bool next_day = d.day == prev.day + 1 && d.month == prev.month && d.year == prev.year;
    const bool next_month = d.day == 1 && d.month == prev.month + 1 && d.year == prev.year;
    const bool next_year = d.day == 1 && d.month == 1 && prev.month == 12 && prev.day == 31 && d.year == prev.year + 1;
    ASSERT_TRUE(next_day || next_month || next_year) << n;
    prev = d;
  }
  EXPECT_EQ(DaysFromDate(2023, 2, 29), DaysFromDate(2023, 3, 1));  // days past the month's end run on
  // Day 0 is the day before the first, here the last day of the previous year.
  EXPECT_EQ(DaysFromDate(2024, 1, 0), DaysFromDate(2023, 12, 31));
  const CivilTime t = Time::Utc(1969, 12, 31, 23, 59, 58).Civil();
  EXPECT_EQ(t.date.year, 1969);
  // 23 * 3600 + 59 * 60 + 58 = 86398: the time of day counts up from midnight for times before the
  // epoch too.
  EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 86398u);
  EXPECT_EQ(Time().Civil().date.year, 1);
  EXPECT_EQ(Time::Local(2024, 1, 16, 8, 30).Civil().hour, 8u);  // in the time's own zone
  EXPECT_EQ(Time::Local(2024, 1, 16, 8, 30).InUtc().Civil().hour, 0u);
}

TEST(Value, KindNamesAndText) {
  EXPECT_EQ(Value(1.5).KindName(), "float64");
  EXPECT_EQ(Value(int64_t{3}).KindName(), "int64");
  EXPECT_EQ(Value::NumberText("12").KindName(), "json.Number");
  EXPECT_EQ(Value().ToText(), "<nil>");
  // A float keeps its own shortest text. Widened to double first it would print as
  // 0.10000000149011612.
  EXPECT_EQ(Value(0.1f).ToText(), "0.1");
  // A million switches to the exponent form, while 123456 stays plain.
  EXPECT_EQ(Value(1e6).ToText(), "1e+06");
  EXPECT_EQ(Value(123456.0).ToText(), "123456");
  EXPECT_EQ(Value(ValueList{Value(1L), Value("a")}).ToText(), "[1 a]");
}

// A map value behaves like one held inline: copies are deep and compare by content, and a value
// moved from reads as an empty map and can be written again.
TEST(Value, MapsCopyDeepAndSurviveMoves) {
  Value a(ValueMap{{"k", Value(int64_t{1})}});
  Value b = a;
  // Writing through b must not reach a, although b began as a copy of it.
  b.AsMap()["k"] = Value("changed");
  EXPECT_EQ(a.Find("k")->AsInt(), 1);
  EXPECT_FALSE(a == b);
  // With the content put back the two are equal again, though they hold separate maps.
  b.AsMap()["k"] = Value(int64_t{1});
  EXPECT_TRUE(a == b);
  Value c = std::move(a);
  EXPECT_EQ(c.Find("k")->AsInt(), 1);
  EXPECT_TRUE(a.IsMap());  // NOLINT: the moved-from value is read on purpose
  EXPECT_TRUE(a.AsMap().empty());
  // Writing into the moved-from value has to work as on a new empty map.
  a.AsMap()["n"] = Value(2.5);
  EXPECT_EQ(a.Find("n")->AsDouble(), 2.5);
  // The assignment replaces b's map and does not merge into it: "k" is gone and one key is left.
  b = a;
  EXPECT_EQ(b.AsMap().size(), 1u);
  EXPECT_LE(sizeof(Value), 48u);
}

TEST(Json, RoundTripKeepsKinds) {
  // The last number is 2^64 - 1, too large for int64, so it has to become Uint64 and not lose
  // digits as a double.
  auto v = ParseValue(R"({"a":1,"b":1.5,"c":"x","d":[true,null],"e":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->kind(), Kind::Int64);
  EXPECT_EQ(v->Find("b")->kind(), Kind::Float64);
  EXPECT_EQ(v->Find("e")->kind(), Kind::Uint64);
  EXPECT_EQ(Dump(ToJson(*v)), R"({"a":1,"b":1.5,"c":"x","d":[true,null],"e":18446744073709551615})");
  // A whole double is written without a fraction, so the text does not tell it from an integer.
  EXPECT_EQ(Dump(ToJson(Value(20.0))), "20");
  EXPECT_EQ(Dump(ToJson(Value(0.1f))), "0.1");
  EXPECT_EQ(Dump(ToJson(Value("<a&b>")), true), R"("\u003ca\u0026b\u003e")");
  // In this mode even a number written as an integer becomes a double.
  auto f = ParseValue("[1]", NumberMode::Float64);
  EXPECT_EQ(f->AsList()[0].kind(), Kind::Float64);
  EXPECT_FALSE(ParseValue("{bad"));
}

TEST(Url, PercentEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  // A space becomes %20 and never "+", and the percent sign itself is escaped, so decoding gives
  // the input back.
  EXPECT_EQ(PercentEncode("a b+c/d?e=f&g%"), "a%20b%2Bc%2Fd%3Fe%3Df%26g%25");
  EXPECT_EQ(PercentEncode("温"), "%E6%B8%A9");  // bytes, upper-case hex
  // The explicit length carries the NUL byte, where a plain literal would end before it.
  EXPECT_EQ(PercentEncode(std::string_view("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(FormEncode({{"q", "SELECT *"}, {"db", "a&b"}}), "q=SELECT%20%2A&db=a%26b");
}

TEST(Url, DecodeStrictAndLenient) {
  // One row is decoded in both ways. The plus flag says whether "+" reads as a space, and the
  // error is given only for rows where strict decoding fails.
  struct Case {
    const char* in;
    bool plus;
    const char* strict;  // nullptr: an error
    const char* lenient;
    const char* error = "";
  };
  // The error quotes the bad escape from its percent sign, at most three characters. Lenient
  // decoding leaves a bad escape as it is but still handles the rest: "%zz+1" becomes "%zz 1".
  const Case cases[] = {
      {"a%20b%2Bc", false, "a b+c", "a b+c"},
      {"a+b", true, "a b", "a b"},
      {"a+b", false, "a+b", "a+b"},
      {"%e6%B8%a9", false, "温", "温"},
      {"50%", false, nullptr, "50%", "invalid URL escape \"%\""},
      {"x%4", false, nullptr, "x%4", "invalid URL escape \"%4\""},
      {"%zz+1", true, nullptr, "%zz 1", "invalid URL escape \"%zz\""},
      {"", true, "", ""},
  };
  for (const auto& c : cases) {
    auto strict = PercentDecode(c.in, c.plus);
    if (c.strict) {
      ASSERT_TRUE(strict) << c.in << ": " << strict.error().What();
      EXPECT_EQ(*strict, c.strict) << c.in;
    } else {
      ASSERT_FALSE(strict) << c.in;
      EXPECT_EQ(strict.error().What(), c.error) << c.in;
    }
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus), c.lenient) << c.in;
    if (c.strict) {
      // What was decoded survives being encoded and decoded again.
      EXPECT_EQ(*PercentDecode(PercentEncode(c.strict), false), c.strict) << c.in;
    }
  }
}

// The inline form ends at 6 bytes: texts around that edge, and ones with NULs and high bytes,
// must read back whole, stay NUL-terminated, order like strings and survive copies, moves and
// reassignment (the blocks are shared and counted).
TEST(SharedText, ReadsBackAndOrdersLikeStringAcrossForms) {
  // "abcdef" has 6 bytes and just fits inline, "abcdefg" has 7 and needs a block. "abcdeg" differs
  // from it at the sixth byte, so those two compare across the forms.
  const std::vector<std::string> texts = {"", "a", "float", "rw\xe2\x84\x83", "abcdef", "abcdefg",
                                          std::string("a\0b", 3), "进水温度 12", std::string(300, 'x'), "abcdeg"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    SharedText s(t);
    EXPECT_EQ(s.view(), t);
    EXPECT_EQ(s.size(), t.size());
    // The byte after the text must be NUL, also when the text contains a NUL of its own.
    EXPECT_EQ(s.c_str()[t.size()], '\0');
    SharedText copy = s, moved = SharedText(t);
    // Starts out holding a block, so the assignment has to let go of it for the short texts as
    // well as the long ones.
    SharedText assigned = "other text, long enough for a block";
    assigned = copy;
    // Replacing the copy must leave s and assigned alone, which may share its block.
    copy = std::string("replaced");
    EXPECT_EQ(copy, "replaced");
    EXPECT_EQ(s, t);
    EXPECT_EQ(moved, t);
    EXPECT_EQ(assigned, t);
    EXPECT_EQ(std::string(assigned), t);
    EXPECT_EQ(fmt::format("<{}>", s), "<" + t + ">");
    // Both sides are built fresh, so the order has to come from the bytes and not from a shared
    // block.
    for (const auto& u : texts) EXPECT_EQ(SharedText(t) <=> SharedText(u), t <=> u) << u;
  }
}

TEST(SharedText, PoolGivesEqualTextsOneCopy) {
  SharedText::Pool pool;
  // Two separate strings of 13 bytes, too long for the inline form, so equal addresses below mean
  // that the pool handed out the same block.
  std::string a = "ch12-device-7", b = a;
  SharedText x = pool.Get(a), y = pool.Get(b), other = pool.Get("ch12-device-8");
  EXPECT_EQ(x.data(), y.data());
  EXPECT_NE(x.data(), other.data());
  EXPECT_EQ(other, "ch12-device-8");
  {
    // The pool ends with this scope while x still holds a text from it, so a text must keep its
    // block alive by itself.
    SharedText::Pool gone;
    x = gone.Get("kept after the pool");
  }
  EXPECT_EQ(x, "kept after the pool");
}

// The owner nests its locks and try_locks; another thread gets in only after the last unlock.
TEST(RecursiveLock, NestsForTheOwnerAndExcludesOthersUntilTheLastUnlock) {
  RecursiveLock mu;
  // Tries the lock from a new thread, because the owner would always get in. The join comes before
  // got is read, so the plain bool is enough.
  auto other_gets_it = [&] {
    bool got = false;
    std::thread([&] {
      got = mu.try_lock();
      if (got) mu.unlock();
    }).join();
    return got;
  };
  mu.lock();
  mu.lock();
  EXPECT_TRUE(mu.try_lock());
  // The lock is now held three times, so it takes three unlocks to free it. After two the other
  // thread must still be kept out.
  EXPECT_FALSE(other_gets_it());
  mu.unlock();
  mu.unlock();
  EXPECT_FALSE(other_gets_it());
  mu.unlock();
  EXPECT_TRUE(other_gets_it());
  // Free again after the other thread's turn, for this thread too.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Threads that meet on the lock (nested, through std::lock_guard and std::unique_lock) sleep and
// wake without losing an update or letting two in at once.
TEST(RecursiveLock, ContendedThreadsEachGetItAlone) {
  RecursiveLock mu;
  int64_t counter = 0;
  // These are plain variables on purpose: the lock is the only thing that protects them, so two
  // threads inside at once can show up as a wrong count or a set flag.
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard outer(mu);
        // The second guard nests in the first, so each round takes the lock twice and gives it
        // back twice.
        std::unique_lock inner(mu);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // 8 threads with 20000 rounds make 160000. A lost update would leave less.
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// POSIX leaves it to the program to declare this variable.
extern char** environ;

// A child of a process that blocks SIGTERM and SIGINT and ignores SIGPIPE (as the gateway does)
// gets all three back with the attributes; without them it would inherit both.
TEST(ChildAttributes, TheChildGetsTheSignalsBack) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A child inherits the blocked mask and the ignored signals. The old mask is kept so that the
  // test can put it back.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // The child's blocked and ignored masks, from its own status.
  auto masks = [](const posix_spawnattr_t* attr) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, attr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[256];
    // Reads until end of file, which comes once no process holds the write end. That is why the
    // parent has closed its own copy first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto field = [&](const char* name) {
      auto at = text.find(name);
      // The masks are in hexadecimal. A missing field reads as all bits set, which cannot pass the
      // checks for zero at the end.
      return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 16);
    };
    return std::pair{field("SigBlk:"), field("SigIgn:")};
  };
  // Signal n is bit n - 1: SIGTERM, 15, is 0x4000.
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  // Both children have to start while the signals are still blocked and ignored, so the old state
  // comes back after the second one.
  const auto [blocked_plain, ignored_plain] = masks(nullptr);
  const util::ChildAttributes attr;
  const auto [blocked, ignored] = masks(attr.get());
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The plain child shows that the signals really are inherited. Without that, the checks on the
  // second child would prove nothing.
  EXPECT_TRUE(blocked_plain & bit(SIGTERM)) << "the fixture blocks SIGTERM";
  EXPECT_TRUE(ignored_plain & bit(SIGPIPE)) << "the fixture ignores SIGPIPE";
  EXPECT_EQ(blocked & (bit(SIGTERM) | bit(SIGINT)), 0u);
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
}
