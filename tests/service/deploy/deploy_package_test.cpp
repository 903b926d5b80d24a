// The deploy package writer: the streaming ZIP writer read back by libzip and by unzip, the
// paged query, and the exact JSON lines of the three entries on SQLite and on MySQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/drivers.h"
#include "deploy/fixture.h"
#include "driver/modbus/options.h"
#include "service/deploy_package.h"
#include "util/json.h"

namespace corvane {
namespace {

using deploy_testing::Channel;
using deploy_testing::Group;
using deploy_testing::Point;
using deploy_testing::ReadZip;
using deploy_testing::Store;
using testing::Engine;

// Runs once before the first test. Time::Local builds its values in this zone and the expected
// JSON spells out +08:00, so on a host in another zone the exact timestamp text would differ
// without it.
struct Zone : ::testing::Environment {
  void SetUp() override { SetLocalZone("Asia/Shanghai"); }
};
// The pointer itself is not used again; initialising it makes the registration run before main.
// googletest owns the environment and deletes it, so nothing here may.
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);
// The option records and start rules of every driver, as start-up registers them.
struct Drivers : ::testing::Environment {
  void SetUp() override { app::RegisterDrivers(); }
};
// Environments are set up in the order of registration, so the zone is already in place when the
// drivers register.
const auto* kDrivers = ::testing::AddGlobalTestEnvironment(new Drivers);

// The sink keeps a reference to the string, so the string must outlive the writer that holds the
// sink. When a vector is given, it gets the size of each call, which lets a test see how the
// output was cut into pieces. The sink itself reports success every time.
service::ByteSink Collect(std::string& out, std::vector<size_t>* writes = nullptr) {
  return [&out, writes](std::string_view b) -> Result<> {
    out.append(b);
    if (writes) writes->push_back(b.size());
    return {};
  };
}

// An archive file of the test's own, for the unzip program.
class TempFile {
 public:
  // mkstemp creates the file and overwrites the X characters in place, so the path can be copied
  // only after the call. The stream is a temporary that closes at the end of its statement, so the
  // bytes are on disk before a command reads them.
  explicit TempFile(const std::string& bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-pkg-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Output and exit status of a command.
std::pair<std::string, int> Shell(const std::string& cmd) {
  // Captures standard output only; a caller that wants error text adds 2>&1 to the command. A
  // status of -1 means the shell could not be started.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end first, so the command can finish writing before pclose waits for
  // it and yields its status.
  int rc = pclose(p);
  return {out, WEXITSTATUS(rc)};
}

// Each byte goes through unsigned char first, since a plain char of 0x80 or more may be negative
// and would spread its sign over the high byte. The bytes 08 00 give 8. The index at + 1 must lie
// within the string. The callers are compiled for SQLite only, hence the attribute.
[[maybe_unused]] uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// ---- ZIP writer (once, in the SQLite binary) -----------------------------------------------------
#ifdef CORVANE_TEST_SQLITE

TEST(ZipWriter, StreamsDeflatedEntriesWithDataDescriptors) {
  std::string bytes;
  std::vector<size_t> writes;
  // The fixed seed gives the same text on every run. Seven equally likely letters carry about 2.8
  // bits each of the 8 stored, so deflate can get well below the half that the size check asks
  // for.
  std::mt19937 rng(7);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + rng() % 7);  // ~300 KB, compressible
  {
    service::ZipWriter zw(Collect(bytes, &writes));
    ASSERT_OK(zw.Create("a.json"));
    ASSERT_OK(zw.Write("{\"x\":1}\n"));
    // No Write follows, so this entry must be finished by the next Create alone and still read
    // back as an entry of zero bytes.
    ASSERT_OK(zw.Create("empty.json"));
    ASSERT_OK(zw.Create("big.txt"));
    // 300 pieces of 1000 bytes, none of them filling the buffer alone, so the writer has to join
    // them across calls.
    for (size_t i = 0; i < big.size(); i += 1000) ASSERT_OK(zw.Write(std::string_view(big).substr(i, 1000)));
    ASSERT_OK(zw.Create("名前.txt"));
    ASSERT_OK(zw.Write("utf8"));
    ASSERT_OK(zw.Close());
    ASSERT_OK(zw.Close());  // a second close does nothing
    EXPECT_FALSE(zw.Write("late"));
  }
  // Small pieces are gathered in the 4096-byte buffer; nothing is ever rewritten.
  size_t small = 0;
  // A write of 4096 bytes or more counts as full. If each piece went straight to the sink, this
  // count would rise far above two.
  for (size_t w : writes) small += w < 4096 ? 1 : 0;
  EXPECT_LE(small, 2u) << "only the first header run and the final flush may be short";

  auto entries = ReadZip(bytes);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a.json");
  EXPECT_EQ((*entries)[0].data, "{\"x\":1}\n");
  EXPECT_EQ((*entries)[1].name, "empty.json");
  EXPECT_EQ((*entries)[1].data, "");
  EXPECT_EQ((*entries)[2].data, big);
  EXPECT_EQ((*entries)[3].name, "名前.txt");
  for (const auto& e : *entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  // Local header: version 2.0, data-descriptor flag, deflate, sizes left zero.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  // In a local header offset 6 holds the flags and offset 8 the method. Bit 3 (0x0008) says that
  // checksum and sizes follow the data, which a writer that cannot go back to the header depends
  // on; method 8 is deflate.
  EXPECT_EQ(Le16(bytes, 6) & 0x0008, 0x0008);
  EXPECT_EQ(Le16(bytes, 8), 8);
  EXPECT_LT(bytes.size(), big.size() / 2);

  TempFile f(bytes);
  // The -t option unpacks every entry and compares its checksum, so a wrong data descriptor or
  // directory shows up as a non-zero status.
  auto [test_out, rc] = Shell("unzip -tq " + f.path() + " 2>&1");
  EXPECT_EQ(rc, 0) << test_out;
  // With -p the entry's bytes go to standard output with no file names around them, so they can be
  // compared directly.
  EXPECT_EQ(Shell("unzip -p " + f.path() + " big.txt").first, big);
}

// A sink error may surface late because of buffering, and afterwards the writer has to keep
// returning that first error without calling the sink again.
TEST(ZipWriter, SinkFailureIsReturnedAndSticks) {
  int calls = 0;
  service::ZipWriter zw(
      [&](std::string_view) -> Result<> {
        ++calls;
        return Fail("connection reset");
      },
      64);
  // A plain local header is 30 bytes and the name adds one, 31 in all, below the 64 bytes given to
  // the writer, so the sink has not been called yet.
  ASSERT_OK(zw.Create("a"));  // fits the buffer
  auto w = zw.Write(std::string(100, 'x'));
  auto c = zw.Close();
  // The compressor may hold back the 100 bytes, so the failure can appear in Write or not until
  // Close. Either is accepted, and the error is then taken from the first of the two that failed.
  ASSERT_FALSE(w && c);
  auto e = w ? c.error() : w.error();
  EXPECT_EQ(e.What(), "connection reset");
  EXPECT_FALSE(zw.Create("b"));
  EXPECT_EQ(zw.Close().error().What(), "connection reset");
  // Write, two calls of Close and another Create have run, yet the sink was called once: the
  // failure is remembered, not tried again.
  EXPECT_EQ(calls, 1);
}
#endif

// ---- the package on a database ---------------------------------------------------------------------

class PackageTest : public ::testing::TestWithParam<Engine> {
 protected:
  // An engine that cannot be opened here skips the test with its reason instead of failing it.
  void SetUp() override {
    store_ = std::make_unique<Store>(GetParam());
    std::string why;
    if (!store_->Open(&why)) GTEST_SKIP() << why;
  }
  // The expectation is non-fatal because a function that returns a value cannot use the ASSERT
  // macros. After a failed export the bytes written so far are returned, and the caller's ReadZip
  // check judges them.
  std::string Export() {
    std::string bytes;
    auto r = service::ExportPackage(store_->db(), Collect(bytes));
    EXPECT_TRUE(r) << r.error().What();
    return bytes;
  }
  std::unique_ptr<Store> store_;
};

INSTANTIATE_TEST_SUITE_P(Engines, PackageTest, ::testing::ValuesIn(corvane::testing::CompiledEngines()),
                         corvane::testing::EngineName);

// An empty table still yields its entry, so a reader can count on three names in a fixed order:
// groups, channels, points.
TEST_P(PackageTest, EmptyGatewayWritesThreeEmptyEntries) {
  auto entries = ReadZip(Export());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  const char* names[] = {"data_channel_groups.json", "data_channels.json", "device_points.json"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*entries)[i].name, names[i]);
    EXPECT_EQ((*entries)[i].data, "");
    EXPECT_EQ((*entries)[i].method, ZIP_CM_DEFLATE);
  }
}

TEST_P(PackageTest, ExactJsonLines) {
  // g1 is added before g0 but expected after it, so the order of the lines must come from the ID
  // and not from insertion.
  ASSERT_OK(store_->Add(Group("g1", "Line <A> & B", "first")));
  ASSERT_OK(store_->Add(Group("g0", "Spare")));

  auto c1 = Channel("ch1", "plain");  // no group, no options, state never set
  ASSERT_OK(store_->Add(c1));
  auto c2 = Channel("ch2", "full", "g1");
  c2.GatewayID = "gw-7";
  c2.Options.emplace();
  auto& m = c2.Options->Emplace<driver::modbus::ModbusChannel>();
  m.IP = "10.0.0.5";
  m.Port = 502;
  c2.Running = true;
  c2.Connected = true;
  c2.Simulate = true;
  // The last argument is in nanoseconds: 125000000 comes out as .125 in the expected
  // stateChangeTime.
  c2.StateChangeTime = Time::Local(2024, 5, 6, 8, 30, 0, 125000000);
  ASSERT_OK(store_->Add(c2));
  // A disabled channel is not exported: the expected channel lines stop at ch2.
  auto c3 = Channel("ch3", "off", "g1");
  c3.Disabled = true;
  ASSERT_OK(store_->Add(c3));

  auto p1 = Point("d1", "p1", "ch1");
  p1.Name = "<b>";
  ASSERT_OK(store_->Add(p1));
  // Fills the optional members that p1 leaves unset. The expected lines show the difference: p1
  // has no unit, limits or factor at all, while p2 lists them.
  auto p2 = Point("d1", "p2", "ch2");
  p2.Type = "float";
  p2.AccessMode = "R";
  p2.OrderNumber = 3;
  p2.Unit = "°C";
  p2.MinValue = 0.1;
  p2.MaxValue = 250;
  p2.Addr = "40001";
  p2.ValueType = "float32";
  p2.Factor = 1.5;
  p2.Deadtime = 300;
  p2.SaveInterval = -1;
  p2.Expression = "value>1&&value<5";
  ASSERT_OK(store_->Add(p2));
  // This point and the ones added after it must be missing from the points entry, since the
  // channel each refers to is disabled, absent or unknown.
  ASSERT_OK(store_->Add(Point("d2", "p1", "ch3")));  // of a disabled channel
  ASSERT_OK(store_->Add(Point("d3", "p1", std::nullopt)));  // without a channel
  if (GetParam() == Engine::SQLite) {
    ASSERT_OK(store_->Add(Point("d4", "p1", "gone")));  // of a channel that does not exist (no references)
  }

  auto entries = ReadZip(Export());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].data,
            "{\"id\":\"g0\",\"name\":\"Spare\",\"description\":\"\"}\n"
            "{\"id\":\"g1\",\"name\":\"Line \\u003cA\\u003e \\u0026 B\",\"description\":\"first\"}\n");
  // The options text comes from the record's own serialisation, so a new option member does not
  // break this test.
  const std::string opts = Dump(c2.Options->ToJson(), true);
  EXPECT_EQ((*entries)[1].data,
            "{\"id\":\"ch1\",\"name\":\"plain\",\"protocol\":\"Modbus TCP\",\"options\":null,"
            "\"createdAt\":\"2024-01-16T00:00:00.123+08:00\",\"updatedAt\":\"2024-01-16T00:00:00.123+08:00\","
            "\"running\":false,\"connected\":false,\"stateChangeTime\":null,\"address\":\"\",\"disabled\":false,"
            "\"simulate\":false}\n"
            "{\"id\":\"ch2\",\"name\":\"full\",\"gatewayID\":\"gw-7\",\"protocol\":\"Modbus TCP\",\"options\":" +
                opts +
                ",\"createdAt\":\"2024-01-16T00:00:00.123+08:00\",\"updatedAt\":\"2024-01-16T00:00:00.123+08:00\","
                "\"running\":true,\"connected\":true,\"stateChangeTime\":\"2024-05-06T08:30:00.125+08:00\","
                "\"address\":\"\",\"disabled\":false,\"simulate\":true,\"groupID\":\"g1\"}\n");
  // Guards the comparison above, which would also hold if both sides had lost the settings.
  EXPECT_NE(opts.find("\"ip\":\"10.0.0.5\""), std::string::npos) << opts;
  EXPECT_EQ((*entries)[2].data,
            "{\"deviceID\":\"d1\",\"pointID\":\"p1\",\"name\":\"\\u003cb\\u003e\",\"type\":\"int\",\"accessMode\":\"RW\","
            "\"orderNumber\":0,\"dataChannelID\":\"ch1\"}\n"
            "{\"deviceID\":\"d1\",\"pointID\":\"p2\",\"name\":\"p2\",\"type\":\"float\",\"accessMode\":\"R\","
            "\"orderNumber\":3,\"unit\":\"°C\",\"minValue\":0.1,\"maxValue\":250,\"addr\":\"40001\","
            "\"valueType\":\"float32\",\"deadtime\":300,\"factor\":1.5,\"saveInterval\":-1,"
            "\"expression\":\"value\\u003e1\\u0026\\u0026value\\u003c5\",\"dataChannelID\":\"ch2\"}\n");

  // An independent reader agrees.
  TempFile f(Export());
  // The archive comes from a second export, so an unchanged database must also give the same group
  // lines again.
  EXPECT_EQ(Shell("unzip -p " + f.path() + " data_channel_groups.json").first, (*entries)[0].data);
}

// 7 * 181 = 1267 rows in pages of 50 make 25 full pages and one of 17. The fourth page takes the
// last 31 points of dev0 and the first 19 of dev1, so it crosses a device.
TEST_P(PackageTest, ManyRowsArePagedWithoutLossOrRepeats) {
  // Page boundaries inside one device and across devices, on the two-column key.
  ASSERT_OK(store_->Add(Channel("ch", "c")));
  std::vector<models::DevicePoint> pts;
  for (int d = 0; d < 7; ++d) {
    // Zero padding makes text order equal number order, which the sorted check relies on.
    for (int p = 0; p < 181; ++p) pts.push_back(Point(fmt::format("dev{}", d), fmt::format("p{:03}", p), "ch"));
  }
  ASSERT_OK(store_->Add(pts));
  db::PagedQuery q;
  q.table = "device_points";
  q.columns = {"device_id", "point_id"};
  // Both columns are needed to resume. After 50 rows the cursor is still inside dev0, so
  // continuing by device_id alone would skip or repeat that device's points.
  q.key = {"device_id", "point_id"};
  q.page_rows = 50;
  db::PagedCursor cur(store_->db(), q);
  std::vector<std::string> got;
  for (;;) {
    auto r = cur.Next();
    ASSERT_OK(r);
    // An empty row inside a successful result marks the end; a database error is a failed result
    // and is caught one line earlier.
    if (!*r) break;
    got.push_back((*r)->Text("device_id") + "/" + (*r)->Text("point_id"));
  }
  ASSERT_EQ(got.size(), 7u * 181u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // In a sorted list equal keys are neighbours, so finding no equal pair proves that no row came
  // twice. With the count above, none is lost either.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  auto again = cur.Next();  // stays at the end
  ASSERT_OK(again);
  EXPECT_FALSE(*again);

  auto entries = ReadZip(Export());
  ASSERT_OK(entries);
  const auto& lines = (*entries)[2].data;
  // Each row is one line, so counting line ends counts the points that the export's own paging
  // delivered.
  EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), 7u * 181u);
}

TEST_P(PackageTest, DatabaseErrorEndsTheArchiveAfterTheEntriesSoFar) {
  ASSERT_OK(store_->Add(Group("g1", "G")));
  ASSERT_OK(store_->Add(Channel("ch1", "c1")));
  // Groups and channels can still be read, so the export gets through two entries before it fails
  // on the points.
  ASSERT_OK(store_->db().Exec("DROP TABLE `device_points`"));
  std::string bytes;
  auto r = service::ExportPackage(store_->db(), Collect(bytes));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("device_points"), std::string::npos) << r.error().What();
  // The entries completed before the failure are readable.
  auto entries = ReadZip(bytes);
  ASSERT_OK(entries);
  // The third entry was already begun when its query failed, so it is present but empty. That
  // libzip opens the archive shows that the directory at the end was written despite the error.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].data, "{\"id\":\"g1\",\"name\":\"G\",\"description\":\"\"}\n");
  EXPECT_NE((*entries)[1].data.find("\"id\":\"ch1\""), std::string::npos);
  EXPECT_EQ((*entries)[2].data, "");
}

// The sink refuses every call. The database work succeeds, so the returned text must be the sink's
// own, and the byte count proves that the sink was really reached.
TEST_P(PackageTest, SinkErrorIsReturned) {
  ASSERT_OK(store_->Add(Group("g1", "G")));
  size_t seen = 0;
  auto r = service::ExportPackage(store_->db(), [&](std::string_view b) -> Result<> {
    seen += b.size();
    return Fail("broken pipe");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "broken pipe");
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace corvane
