// The tables every driver's descriptor fills: the stored member order of the option records, the
// channel workbook's sheets and their protocol keys, the supervisor's start rules, the collector
// defaults of the records. The entries of today's drivers are pinned; a new driver adds its own
// after them (its record and sheet take the next free positions) without an edit here.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "driver/ads/options.h"
#include "driver/dlt645_07/descriptor.h"
#include "driver/dlt645_97/descriptor.h"
#include "driver/fins/options.h"
#include "driver/iec104/options.h"
#include "driver/protocol.h"
#include "models/option_kinds.h"

namespace corvane::driver {
namespace {

// Compares the process-wide driver tables, filled by registration in SetUp, with literal tables
// held in the tests. Record kinds and sheets are compared by position, start rules by key, so only
// the first two depend on registration order. Entries behind the pinned ones are tolerated, while
// a change to a pinned one fails. The last test stands apart: it checks how FillDefaults treats
// zero, negative and already set fields of single option records.
class Tables : public ::testing::Test {
 protected:
  // Runs before each test, so registration can happen several times in one process; the positions
  // checked below hold only if a repeat adds no entry.
  void SetUp() override { app::RegisterDrivers(); }
};

TEST_F(Tables, RecordKindsInStoredOrder) {
  std::vector<std::string> keys, always;
  for (const models::RecordKind* k : models::RecordKinds()) {
    // The 24 names below fit orders 0 to 23. A kind with order 24 is skipped in both lists, but
    // one given an order of 23 or less would break the comparison.
    if (k->order > 23) continue;  // a later driver's
    keys.emplace_back(k->key);
    if (k->always_written) always.emplace_back(k->key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"modbus", "opcUa", "opcDa", "snmp", "fins", "hostLink", "mewtocol", "ads",
                                            "s7", "dl645", "cj188", "mqtt", "mc", "keyence", "iec104", "external",
                                            "databaseChannel", "cip", "hj212", "mtConnect", "extension", "fatek",
                                            "bacnet", "sl651"}));
  // Holds for the pinned kinds only, since the order filter runs first; a later kind may carry the
  // flag too.
  EXPECT_EQ(always, std::vector<std::string>{"mtConnect"});
}

TEST_F(Tables, SheetsAndTheirProtocols) {
  struct Sheet {
    // Name and protocol are separate identifiers and may differ: the sheet "S7" carries "Siemens
    // TCP", and "Fins" carries "FINS/TCP".
    const char* name;
    const char* protocol;  // "" for the template sheet that carries none
    size_t columns;        // option columns from E on
  };
  // Row i must be sheet i, so moving a row here is only right if the registered order moved as
  // well.
  const Sheet want[] = {
      {"Modbus TCP", "Modbus TCP", 10}, {"Modbus RTU", "Modbus RTU", 11}, {"CJT188-2004", "CJT188-2004", 11},
      {"CJT188-2018", "CJT188-2018", 11}, {"AB_CIP", "AB/CIP", 7},       {"Database", "Database", 11},
      {"DLT645-1997", "DLT645-1997", 11}, {"DLT645-2007", "DLT645-2007", 11}, {"Fins", "FINS/TCP", 14},
      {"HJ212", "HJ212", 3},             {"SL651-2014", "", 6},           {"HostLink", "HostLink", 11},
      {"MEWTOCOL", "MEWTOCOL", 11},       {"ADS", "ADS", 9},               {"IEC104", "IEC-60870-5-104", 13},
      {"MC", "MC", 16},                   {"KEYENCE", "KEYENCE", 11},      {"MQTT", "MQTT", 10},
      {"MTConnect", "MTConnect", 3},      {"OPC DA", "OPC DA", 4},         {"OPC UA", "OPC UA", 9},
      {"S7", "Siemens TCP", 11},          {"SNMP", "SNMP", 8},             {"Extension", "Extension", 2},
      {"BACnet_IP", "BACnet_IP", 2},      {"FATEK", "FATEK", 11},
  };
  const auto sheets = models::ChannelSheets();
  // Fatal on purpose: the loop indexes sheets[i] for each wanted row and would read past the end
  // of a shorter list. A longer list is fine.
  ASSERT_GE(sheets.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(sheets[i]->name, want[i].name);
    EXPECT_EQ(sheets[i]->protocol, want[i].protocol);
    EXPECT_EQ(sheets[i]->columns.size(), want[i].columns);
    // Compares pointers, so the lookup by name must give the very entry at this position, not
    // another one with the same name.
    EXPECT_EQ(models::FindChannelSheet(want[i].name), sheets[i]);
  }

  // From a protocol key back to its sheet; keys without one.
  struct Back {
    const char* protocol;
    // nullopt stands for a lookup that finds nothing, which keeps it apart from a sheet with an
    // empty name.
    std::optional<std::string> sheet;
  };
  // The misses each test a rule: "FINS/UDP" has no sheet although it shares the "fins" record with
  // "FINS/TCP", "modbus tcp" shows that case matters, and "" must not match the SL651-2014 sheet,
  // whose own protocol is empty.
  for (const auto& b : {Back{"Siemens TCP", "S7"}, Back{"FINS/TCP", "Fins"}, Back{"AB/CIP", "AB_CIP"},
                        Back{"IEC-60870-5-104", "IEC104"}, Back{"DLT645-1997", "DLT645-1997"},
                        Back{"FINS/UDP", std::nullopt}, Back{"Simulator", std::nullopt},
                        Back{"SL651-2014", std::nullopt}, Back{"modbus tcp", std::nullopt}, Back{"", std::nullopt}}) {
    const models::ChannelSheet* s = models::ChannelSheetOfProtocol(b.protocol);
    EXPECT_EQ(s ? std::optional<std::string>(s->name) : std::nullopt, b.sheet) << b.protocol;
  }
  EXPECT_EQ(models::FindChannelSheet("Siemens TCP"), nullptr);  // a key is not a sheet name
}

TEST_F(Tables, StartRulesOfEveryKey) {
  using K = StartRule::Kind;
  using M = StartRule::Missing;
  struct Rule {
    const char* key;
    K kind;
    // Empty for a protocol without an option record, as with "Simulator". Several keys may share
    // one record: both Modbus keys name "modbus".
    const char* record;
    M missing;
    // Set only in the Error and WarnName rows; the WarnName texts hold a {} placeholder, the Error
    // texts none.
    const char* message;
    // Cannot be derived from record: "MQTT", "Database" and "Extension" name a record and still
    // have false here.
    bool checks_record;
  };
  const Rule want[] = {
      {"MC", K::NeedsRecord, "mc", M::Silent, "", true},
      {"ADS", K::NeedsRecord, "ads", M::Silent, "", true},
      {"MQTT", K::NeedsRecord, "mqtt", M::Silent, "", false},
      {"SNMP", K::NeedsRecord, "snmp", M::Silent, "", true},
      {"FATEK", K::Always, "fatek", M::Silent, "", true},
      {"HJ212", K::Always, "hj212", M::Silent, "", true},
      {"AB/CIP", K::Always, "cip", M::Silent, "", true},
      {"OPC DA", K::NeedsRecord, "opcDa", M::Error, "opc da data channel options ", true},
      {"OPC UA", K::NeedsRecord, "opcUa", M::Error, "opc ua data channel options is nil", true},
      {"KEYENCE", K::NeedsRecord, "keyence", M::Silent, "", true},
      {"HostLink", K::Always, "hostLink", M::Silent, "", true},
      {"MEWTOCOL", K::Always, "mewtocol", M::Silent, "", true},
      {"Database", K::NeedsRecord, "databaseChannel", M::Silent, "", false},
      {"FINS/TCP", K::NeedsRecord, "fins", M::Silent, "", true},
      {"FINS/UDP", K::NeedsRecord, "fins", M::Silent, "", true},
      {"MTConnect", K::Always, "mtConnect", M::Silent, "", true},
      {"Simulator", K::Always, "", M::Silent, "", false},
      {"BACnet_IP", K::Always, "bacnet", M::Silent, "", true},
      {"Extension", K::Always, "extension", M::Silent, "", false},
      {"Modbus RTU", K::NeedsRecord, "modbus", M::WarnName, "datachannel modbus option is nil: {}", true},
      {"Modbus TCP", K::NeedsRecord, "modbus", M::WarnName, "datachannel modbus option is nil: {}", true},
      {"DLT645-1997", K::NeedsRecord, "dl645", M::WarnName, "datachannel dl645 option is nil: {}", true},
      {"DLT645-2007", K::NeedsRecord, "dl645", M::WarnName, "datachannel dl645 option is nil: {}", true},
      {"Siemens TCP", K::NeedsRecord, "s7", M::Silent, "", true},
      {"IEC-60870-5-104", K::NeedsRecord, "iec104", M::Silent, "", true},
  };
  for (const auto& r : want) {
    SCOPED_TRACE(r.key);
    auto e = FindProtocol(r.key);
    // Stops the whole test at an unknown key, because the checks below dereference e; the rows
    // after it then go unchecked.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start.kind, r.kind);
    EXPECT_EQ(e->record, r.record);
    EXPECT_EQ(e->start.missing, r.missing);
    EXPECT_EQ(e->start.message, r.message);
    EXPECT_EQ(e->checks_record, r.checks_record);
    // Every record a key names is a registered kind.
    if (*r.record) {
      EXPECT_NE(models::FindRecordKind(r.record), nullptr);
    }
  }
  // The CJ/T 188 and SL651 keys have no start rule: the supervisor does not start them.
  for (const char* key : {"CJT188-2004", "CJT188-2018", "SL651-2014"}) EXPECT_EQ(FindProtocol(key), nullptr) << key;
  // Collectors of this build.
  const auto made = RegisteredProtocols();
  // Checks membership only: order is free, and a key left out, such as "SNMP", is neither required
  // nor ruled out.
  for (const char* key : {"Modbus RTU", "Modbus TCP", "OPC UA", "Siemens TCP", "IEC-60870-5-104", "Simulator", "MC",
                          "KEYENCE", "FINS/TCP", "FINS/UDP", "ADS"}) {
    EXPECT_NE(std::find(made.begin(), made.end(), key), made.end()) << key;
  }

  // A descriptor registered again (here two that share the "dl645" record) changes nothing.
  const auto keys = ProtocolKeys();
  // For sheets and kinds just the counts are compared, so this catches an added duplicate but not
  // an entry replaced in place.
  const size_t sheets = models::ChannelSheets().size();
  const size_t kinds = models::RecordKinds().size();
  dlt645_07::Register();
  dlt645_97::Register();
  EXPECT_EQ(ProtocolKeys(), keys);
  EXPECT_EQ(models::ChannelSheets().size(), sheets);
  EXPECT_EQ(models::RecordKinds().size(), kinds);
}

TEST_F(Tables, RecordDefaultsFillOnlyWhereUnset) {
  fins::FinsChannel fins;
  models::FillDefaults(fins);
  EXPECT_EQ(fins.ConnectTimeout, 3);
  EXPECT_EQ(fins.DeviceIdleTimeout, 20);
  EXPECT_EQ(fins.ReadTimeout, 1000);
  EXPECT_EQ(fins.ReadTimeoutTimes, 3);
  // Starts from a fresh record, otherwise the values filled by the first call would hide what the
  // second one does. The -1 then tells the two conditions apart: a field filled only at 0 keeps
  // it, a field filled at 0 or less takes its default.
  fins = {};
  fins.ConnectTimeout = -1;
  fins.DeviceIdleTimeout = -1;
  fins.ReadTimeout = -1;
  fins.ReadTimeoutTimes = -1;
  models::FillDefaults(fins);
  EXPECT_EQ(fins.ConnectTimeout, -1);     // only when 0
  EXPECT_EQ(fins.DeviceIdleTimeout, -1);  // only when 0
  EXPECT_EQ(fins.ReadTimeout, 1000);      // 0 or less
  EXPECT_EQ(fins.ReadTimeoutTimes, 3);    // 0 or less

  iec104::IEC104Channel iec;
  models::FillDefaults(iec);
  EXPECT_EQ(iec.ConnectTimeout, 3u);
  EXPECT_EQ(iec.T1, 15u);
  EXPECT_EQ(iec.T2, 10u);
  EXPECT_EQ(iec.T3, 20u);
  EXPECT_EQ(iec.K, 12);
  EXPECT_EQ(iec.W, 8);
  // Fills the same record a second time with two fields changed: 30 and 1 must survive, although
  // the defaults are 15 and 12.
  iec.T1 = 30;
  iec.K = 1;
  models::FillDefaults(iec);
  EXPECT_EQ(iec.T1, 30u);
  EXPECT_EQ(iec.K, 1);

  ads::AdsChannel ads;
  // The -4 becomes 3, while ConnectTimeout stays 0: this record gets no default for it, unlike the
  // two above, where 0 becomes 3.
  ads.ReadTimeoutTimes = -4;
  models::FillDefaults(ads);
  EXPECT_EQ(ads.ReadTimeoutTimes, 3);
  EXPECT_EQ(ads.ConnectTimeout, 0);
}

}  // namespace
}  // namespace corvane::driver
