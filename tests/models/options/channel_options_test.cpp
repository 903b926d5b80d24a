// ChannelOptions and the record-kind and sheet tables on records of this test's own: typed access,
// stored order, members no registered kind reads, conflicting registrations, sheet rows.
#include <gtest/gtest.h>

#include "models/channel_options.h"
#include "models/option_fields.h"
#include "models/options/cells.h"

namespace corvane::models {
namespace {

using corvane::testing::Header;
using corvane::testing::OptionRow;

Result<> NoSlash(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return Failf("slash in {:?}", s);
  return {};
}

// Stored after Beta; its sheet has a checked and a validated column.
struct Alpha {
  std::string Name;
  int64_t Count = 0;
  uint8_t Unit = 0;

  static constexpr std::string_view kKey = "alpha";
  static constexpr int kOrder = 1002;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    v(Key("name").OmitEmpty().Check(NoSlash), r.Name);
    v(Key("count").DefaultUnlessPositive(7), r.Count);
    v(Key("unit").Default(3), r.Unit);
  }
  struct Sheet {
    template <class V, class Self>
    static void Columns(V& v, Self& r) {
      v(Col("名称").Req().Check(NoSlash), r.Name);
      v(Col("数量").Names("数", "数量").Sample(5).Gt(0), r.Count);
      v(Col("单元").Validated(9).BlankZero(), r.Unit);
    }
  };
  friend bool operator==(const Alpha&, const Alpha&) = default;
};

// Always written; holds a secret.
struct Beta {
  std::string Password;
  std::string Note;

  static constexpr std::string_view kKey = "beta";
  static constexpr int kOrder = 1001;
  static constexpr bool kAlwaysWritten = true;

  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    v(Key("password").Secret(), r.Password);
    v(Key("note"), r.Note);
  }
  friend bool operator==(const Beta&, const Beta&) = default;
};

// Never registered.
struct Gamma {
  int64_t X = 0;
  static constexpr std::string_view kKey = "gamma";
  static constexpr int kOrder = 1003;
  template <class V, class Self>
  static void Fields(V& v, Self& r) {
    v(Key("x"), r.X);
  }
  friend bool operator==(const Gamma&, const Gamma&) = default;
};

void RegisterTestKinds() {
  RegisterRecordKind(RecordKindOf<Alpha>());
  RegisterRecordKind(RecordKindOf<Beta>());
}

TEST(ChannelOptionsKinds, TypedAccessAndStoredOrder) {
  RegisterTestKinds();
  ChannelOptions o;
  EXPECT_EQ(*o.Value(), R"({"beta":null})") << "an always-written kind is null when absent";
  Alpha& a = o.Emplace<Alpha>();
  a.Name = "a";
  EXPECT_EQ(*o.Value(), R"({"beta":null,"alpha":{"name":"a","count":0,"unit":0}})");

  // Records stay where they are while others come and go.
  const Alpha* before = o.Get<Alpha>();
  o.Set(Beta{"pw", "n"});
  o.Set(Gamma{4});  // a kind nobody registered is still held and written in its order
  EXPECT_EQ(o.Get<Alpha>(), before);
  EXPECT_EQ(*o.Value(), R"({"beta":{"password":"pw","note":"n"},"alpha":{"name":"a","count":0,"unit":0},)"
                        R"("gamma":{"x":4}})");
  EXPECT_TRUE(o.Has("gamma"));
  o.Reset<Beta>();
  EXPECT_FALSE(o.Has<Beta>());
  EXPECT_EQ(o.Get<Alpha>(), before);

  // Setting a record again, or assigning whole options, changes the records in place; records
  // the assigned options lack go.
  ChannelOptions other;
  other.Set(Alpha{"z", 2, 0});
  o.Set(Alpha{"y", 1, 0});
  EXPECT_EQ(o.Get<Alpha>(), before);
  o = other;
  EXPECT_EQ(o.Get<Alpha>(), before);
  EXPECT_EQ(before->Name, "z");
  EXPECT_FALSE(o.Has<Gamma>());
  other.Get<Alpha>()->Name = "moved";
  other.Set(Gamma{9});
  o = std::move(other);
  EXPECT_EQ(o.Get<Alpha>(), before);
  EXPECT_EQ(before->Name, "moved");
  EXPECT_EQ(o.Get<Gamma>()->X, 9);
  ASSERT_TRUE(o.Scan(Value(R"({"alpha":{"name":"a"}})")));
  EXPECT_EQ(o.Get<Alpha>(), before) << "a read record too";
  EXPECT_EQ(before->Name, "a");
  o.Reset<Gamma>();

  // Copies are deep; equality compares every record.
  ChannelOptions copy = o;
  EXPECT_EQ(copy, o);
  copy.Get<Alpha>()->Count = 1;
  EXPECT_NE(copy, o);
  EXPECT_EQ(o.Get<Alpha>()->Count, 0);

  // Defaults ("only where 0", "0 or less") and checks come from the field list.
  a.Count = -2;
  EXPECT_TRUE(o.FillDefaults("alpha"));
  EXPECT_EQ(a.Count, 7);
  EXPECT_EQ(a.Unit, 3);
  EXPECT_FALSE(o.FillDefaults("beta"));
  EXPECT_TRUE(o.Validate());
  a.Name = "a/b";
  auto v = o.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().What(), R"(slash in "a/b")");
}

TEST(ChannelOptionsKinds, UnreadRecordsAreKeptAsWritten) {
  RegisterTestKinds();
  ChannelOptions o;
  JsonIssues issues;
  ASSERT_TRUE(o.Scan(Value(R"({"zeta":{"b":[1,2],"a":"<"},"junk":5,"alpha":{"name":"n","count":"x"}})"), &issues));
  EXPECT_EQ(issues, JsonIssues{"options.alpha.count: a signed integer in range expected, got string"});
  ASSERT_TRUE(o.Has<Alpha>());
  EXPECT_FALSE(o.Has("zeta")) << "not a record of this program";
  // Written back after the records, member order and text as read; a non-object is dropped.
  EXPECT_EQ(*o.Value(), R"({"beta":null,"alpha":{"name":"n","count":0,"unit":0},"zeta":{"b":[1,2],"a":"\u003c"}})");

  ChannelOptions again;
  ASSERT_TRUE(again.Scan(Value(*o.Value())));
  EXPECT_EQ(again, o);
  // A later document replaces it or, with null, clears it; absent members stay.
  ASSERT_TRUE(again.Scan(Value(R"({"zeta":{"c":1}})")));
  EXPECT_NE(again.Value()->find(R"("zeta":{"c":1})"), std::string::npos);
  ASSERT_TRUE(again.Scan(Value(R"({"zeta":null})")));
  EXPECT_EQ(again.Value()->find("zeta"), std::string::npos);
  EXPECT_TRUE(again.Has<Alpha>());
  // Put over a kept member of the same key: the record wins.
  ChannelOptions g;
  ASSERT_TRUE(g.Scan(Value(R"({"gamma":{"x":2}})")));
  g.Set(Gamma{5});
  EXPECT_EQ(*g.Value(), R"({"beta":null,"gamma":{"x":5}})");
}

TEST(ChannelOptionsKinds, ConflictingRegistrationsAreRefused) {
  RegisterTestKinds();
  RegisterTestKinds();  // the same kinds again: nothing changes
  RecordKind same_key = RecordKindOf<Alpha>();
  same_key.order = 1500;
  RegisterRecordKind(same_key);
  RecordKind same_order = RecordKindOf<Gamma>();
  same_order.key = "other";
  same_order.order = RecordKindOf<Alpha>().order;
  RegisterRecordKind(same_order);
  EXPECT_EQ(FindRecordKind("alpha"), &RecordKindOf<Alpha>());
  EXPECT_EQ(FindRecordKind("other"), nullptr);
  size_t alphas = 0;
  for (const RecordKind* k : RecordKinds()) alphas += k->key == "alpha";
  EXPECT_EQ(alphas, 1u);
}

TEST(ChannelSheets, RowsColumnsAndConflicts) {
  RegisterTestKinds();
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Alpha", 900, "Alpha Key"));
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Alpha", 900, "Alpha Key"));  // again: no change
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Alpha", 901, "Other"));      // name taken
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Alpha 2", 900, "Other"));    // position taken
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Alpha 3", 902, "Alpha Key"));  // protocol taken
  RegisterChannelSheet(MakeSheet<Alpha, Alpha::Sheet>("Template only", 903, {}));
  std::vector<std::string> names;
  for (const auto* s : ChannelSheets()) names.emplace_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Template only"}));
  EXPECT_EQ(ChannelSheetOfProtocol("Other"), nullptr);
  EXPECT_EQ(ChannelSheetOfProtocol(""), nullptr);

  const ChannelSheet* s = ChannelSheetOfProtocol("Alpha Key");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->columns.size(), 3u);
  EXPECT_EQ(s->columns[0].header, "名称");
  ASSERT_TRUE(s->columns[0].rule);
  EXPECT_EQ(s->columns[0].rule->input_title, kRequiredTitle);
  EXPECT_EQ(s->columns[1].sample, xlsx::Cell::Number(5));
  ASSERT_TRUE(s->columns[1].rule);
  EXPECT_EQ(s->columns[1].rule->type, xlsx::Validation::Type::WholeNumber);
  EXPECT_EQ(s->columns[1].rule->input_title, "");
  EXPECT_FALSE(s->columns[2].rule);

  // Import: an alias, a validated cell empty (its preset) or bad (an error, options unchanged).
  ChannelOptions o;
  o.Set(Beta{"pw", ""});
  const auto h = Header({"名称", "数", "单元"});
  ASSERT_TRUE(s->import_row(o, OptionRow({"x", "12", ""}), h));
  EXPECT_EQ(*o.Get<Alpha>(), (Alpha{"x", 12, 9}));
  EXPECT_TRUE(o.Has<Beta>());
  auto bad = s->import_row(o, OptionRow({"y", "1", "1.5"}), h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), R"(parsing "1.5": invalid syntax)");
  auto slash = s->import_row(o, OptionRow({"y/z", "1", "1"}), h);
  ASSERT_FALSE(slash);
  EXPECT_EQ(*o.Get<Alpha>(), (Alpha{"x", 12, 9}));

  // Export: the record's cells (0 of a blank-zero column as an empty cell); no record, no cells.
  o.Get<Alpha>()->Unit = 0;
  EXPECT_EQ(s->export_row(o, {Value("A")}), (Cells{Value("A"), Value("x"), Value(int64_t{12}), Value()}));
  EXPECT_EQ(s->export_row(ChannelOptions{}, {Value("A")}), Cells{Value("A")});
}

}  // namespace
}  // namespace corvane::models
