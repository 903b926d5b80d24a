// Link-mode labels, the serial text and the reading of number cells, shared by every option record
// (read here through the shared link layout).
#include <gtest/gtest.h>

#include "models/link_options.h"
#include "models/options/cells.h"

namespace corvane::models {
namespace {

using testing::Header;
using testing::OptionRow;

TEST(LinkModeLabels, BothDirections) {
  struct Case {
    std::string label, mode;
  };
  const Case from_label[] = {{"DTU", "dtu"},   {"dtu", "net"},       {"网口", "net"}, {"", "net"},
                             {"串口", "serial"}, {"自动", "auto"}, {"透传", "serial_net"}, {"Serial", "net"}};
  for (const auto& c : from_label) EXPECT_EQ(LinkModeFromLabel(c.label), c.mode) << c.label;
  const Case to_label[] = {{"网口", "net"},  {"DTU", "dtu"},   {"串口", "serial"}, {"自动", "auto"},
                           {"透传", "serial_net"}, {"网口", "tcp"}, {"网口", "lora"},   {"网口", ""}};
  for (const auto& c : to_label) EXPECT_EQ(LinkModeLabel(c.mode), c.label) << c.mode;
}

TEST(SerialText, ParseAndFormat) {
  struct Case {
    std::string text;
    std::string error;  // empty: success
    SerialOption want;
    std::string back;  // toString after a successful parse
  };
  const Case cases[] = {
      {"COM3/19200/8/E/1", "", {"COM3", 19200, 8, 1, "E"}, "COM3/19200/8/E/1"},
      // The port is everything before the last four parts: device paths keep their slashes.
      {"/dev/ttyUSB0/9600/8/N/1", "", {"/dev/ttyUSB0", 9600, 8, 1, "N"}, "/dev/ttyUSB0/9600/8/N/1"},
      {"COM1/9600/8/N", "串口配置错误: COM1/9600/8/N", {}, ""},
      {"/9600/8/N/1", "串口配置错误: /9600/8/N/1", {}, ""},
      {"COM1/9600/8/N/1/2", "串口配置错误: parsing \"N\": invalid syntax", {"COM1/9600", 8, 0, 0, ""}, ""},
      // Parts are not trimmed; the port is already set when the baud rate fails.
      {"COM1/ 9600/8/N/1", "串口配置错误: parsing \" 9600\": invalid syntax", {"COM1", 0, 0, 0, ""}, ""},
      {"COM1/9600/8/N/x", "串口配置错误: parsing \"x\": invalid syntax", {"COM1", 9600, 8, 0, "N"}, ""},
      {"COM1/+9600/-8/N/1", "", {"COM1", 9600, -8, 1, "N"}, "COM1/9600/-8/N/1"},
      {"COM1/99999999999999999999/8/N/1", "串口配置错误: parsing \"99999999999999999999\": value out of range",
       {"COM1", 0, 0, 0, ""}, ""},
  };
  for (const auto& c : cases) {
    SerialOption s;
    auto r = s.parseString(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().What();
      EXPECT_EQ(s.toString(), c.back);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().What(), c.error);
    }
    if (!c.want.SerialPort.empty()) {
      EXPECT_EQ(s, c.want) << c.text;
    }
  }

  SerialOption keep{"COM2", 4800, 7, 2, "O"};
  ASSERT_TRUE(keep.parseString(""));
  EXPECT_EQ(keep, (SerialOption{"COM2", 4800, 7, 2, "O"}));
  // No port: no serial text, whatever the other settings hold.
  EXPECT_EQ((SerialOption{"", 9600, 8, 1, "N"}).toString(), "");
}

TEST(NumberCells, SignAndDigitsOnlyAliasesInOrder) {
  // "读超时(ms)" of the Modbus RTU sheet; the sheet also has the alias "读超时" in another column.
  struct Case {
    std::string cell;
    int64_t want;
  };
  const Case cases[] = {{"500", 500}, {"500.0", 0}, {"abc", 0}, {"-5", -5}, {"+7", 7}, {"", 0},
                        {"5 0", 0},   {" 42 ", 42},  // cells are trimmed before reading
                        {"9223372036854775808", 0}};
  for (const auto& c : cases) {
    auto h = Header({"读超时(ms)"});
    LinkChannel m;
    ASSERT_TRUE(m.ImportRTU(OptionRow({c.cell}), h));
    EXPECT_EQ(m.ReadTimeout, c.want) << c.cell;
  }

  // Both aliases present: the first alias wins; a row ending before it falls back to the second.
  auto both = Header({"读超时(ms)", "连续超时次数", "读超时"});
  LinkChannel m;
  ASSERT_TRUE(m.ImportRTU(OptionRow({"100", "3", "200"}), both));
  EXPECT_EQ(m.ReadTimeout, 200);
  ASSERT_TRUE(m.ImportRTU(OptionRow({"100", "3"}), both));
  EXPECT_EQ(m.ReadTimeout, 100);

  // A sheet without the column gives 0.
  ASSERT_TRUE(m.ImportRTU(OptionRow({"1"}), Header({"连续超时次数"})));
  EXPECT_EQ(m.ConnectTimeout, 0);
  EXPECT_EQ(m.ReadTimeoutTimes, 1);
}

}  // namespace
}  // namespace corvane::models
