// Bounded seeded mutation runs over the decoders of what database servers send: ClickHouse
// FORMAT JSON answers and PostgreSQL text cells. Any input gives rows or an error (ClickHouse)
// or a value (PostgreSQL), without a crash; the rows always have one value per column.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "database/handles.h"

using namespace corvane;
using namespace corvane::database::detail;

namespace {

// One random edit: a byte changed, a byte dropped, a byte put in, a piece repeated or the tail cut.
std::string Mutate(std::string s, std::mt19937_64& rng) {
  static const std::string kBytes = "{}[]\":,0123456789-+.eE\\ntfalsenul\x00\xff Nullable(DateTime";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0: if (!s.empty()) s[at] = kBytes[rng() % kBytes.size()]; break;
      case 1: if (!s.empty()) s.erase(at, 1); break;
      case 2: s.insert(at, 1, static_cast<char>(rng() & 0xFF)); break;
      case 3: if (s.size() < 4096) s.insert(at, s.substr(at, rng() % 16)); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

void CheckAnswer(const std::string& answer) {
  auto rows = ReadClickHouseAnswer(answer);
  if (!rows) return;
  for (const auto& r : *rows) ASSERT_EQ(r.size(), rows->columns().size());
}

}  // namespace

TEST(DatabaseDecodeFuzz, ClickHouseAnswers) {
  const std::vector<std::string> seeds = {
      R"j({"meta":[{"name":"dev","type":"String"},{"name":"cnt","type":"Int64"},{"name":"u","type":"UInt8"}],)j"
      R"j("data":[{"dev":"m1","cnt":"9007199254740993","u":3},{"dev":null,"cnt":"-1","u":255}],"rows":2})j",
      R"j({"meta":[{"name":"ts","type":"DateTime"},{"name":"d","type":"Date"},{"name":"x","type":"Nullable(Float64)"}],)j"
      R"j("data":[{"ts":"2026-12-19 10:00:00","d":"2026-12-19","x":null},{"ts":"0000-00-00 00:00:00","d":"x","x":1e308}]})j",
      R"j({"meta":[{"name":"a","type":"Decimal(10,2)"},{"name":"b","type":"LowCardinality(Nullable(String))"},)j"
      R"j({"name":"c","type":"Array(Int32)"}],"data":[{"a":12.3,"b":"q","c":[1,2]}]})j",
      R"j({"meta":[],"data":[]})j",
  };
  for (const auto& s : seeds) {
    auto rows = ReadClickHouseAnswer(s);
    ASSERT_TRUE(rows) << s;
    CheckAnswer(s);
  }
  for (const char* bad : {"", "{}", "[]", "null", R"({"meta":{},"data":[]})", R"({"meta":[1],"data":[]})",
                          R"({"meta":[],"data":[1]})", "Code: 60, e.displayText() = DB::Exception: Table x doesn't exist"}) {
    EXPECT_FALSE(ReadClickHouseAnswer(bad)) << bad;
  }
  // A number outside its column type's range is kept as text, never cut to fit.
  auto odd = ReadClickHouseAnswer(R"j({"meta":[{"name":"u","type":"UInt8"},{"name":"i","type":"Int16"}],)j"
                                  R"j("data":[{"u":300,"i":-40000}]})j");
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0].at(0).ToText(), "300");
  EXPECT_EQ((*odd)[0].at(1).ToText(), "-40000");
  EXPECT_EQ((*odd)[0].at(0).kind(), Kind::String);
  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 4000; ++i) CheckAnswer(Mutate(seeds[rng() % seeds.size()], rng));
}

TEST(DatabaseDecodeFuzz, PostgresCells) {
  struct Seed {
    unsigned oid;
    std::string text;
  };
  // bool, int2, int4, int8, float4, float8, numeric, bytea, date, timestamp, timestamptz, text
  const std::vector<Seed> seeds = {
      {16, "t"}, {21, "-32768"}, {23, "2147483647"}, {20, "-9223372036854775808"}, {700, "Infinity"},
      {701, "-1.5e-308"}, {1700, "12.30"}, {17, "\\x0102ff"}, {1082, "2026-12-19"},
      {1114, "2026-12-19 10:00:00.250"}, {1184, "2026-12-19 10:00:00.123456+05:30"}, {1184, "1999-01-08 04:05:06-08"},
      {25, "text"},
  };
  EXPECT_EQ(PostgresCell(1184, "2026-12-19 10:00:00+05:30").AsTime(), Time::Utc(2026, 12, 19, 4, 30, 0));
  EXPECT_EQ(PostgresCell(1184, "1999-01-08 04:05:06-08").AsTime(), Time::Utc(1999, 1, 8, 12, 5, 6));
  EXPECT_EQ(PostgresCell(23, "99999999999").kind(), Kind::String);  // out of range: the text
  EXPECT_EQ(PostgresCell(1114, "infinity").kind(), Kind::String);
  EXPECT_EQ(PostgresCell(17, "\\x0102").AsString(), std::string("\x01\x02", 2));
  std::mt19937_64 rng(15);
  for (int i = 0; i < 20000; ++i) {
    const auto& seed = seeds[rng() % seeds.size()];
    (void)PostgresCell(seed.oid, Mutate(seed.text, rng));
  }
}
