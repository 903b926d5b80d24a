// The XLSX reader and writer: our own files read back, hand-made parts (inline and rich strings,
// prefixed XML, formats, formulas), files written by openpyxl, and the size bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "xlsx/reader.h"
#include "xlsx/writer.h"
#include "support/temp_dir.h"

namespace corvane::xlsx {
namespace {

namespace fs = std::filesystem;

// Evaluates the expression once and binds it by reference, so a named result can still be used
// with * afterwards and a temporary lives until its message is built. ASSERT_TRUE leaves the
// calling function with a plain return, so the macro works only in functions returning void. That
// is why the helpers below that return values use EXPECT checks.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& corvane_r_ = (expr);                                           \
    ASSERT_TRUE(corvane_r_) << #expr << ": " << corvane_r_.error().What(); \
  } while (0)

using ::corvane::testing::TempDir;

// Binary mode keeps archive bytes unchanged. A file that cannot be opened gives an empty string
// rather than a failure, so callers notice only through their own checks.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A ZIP archive of the given entries (written with libzip).
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  fs::path p = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // With a last argument of 0, zip_source_buffer neither copies nor frees the data, and libzip
  // reads it only in zip_close. These strings must therefore stay in place until then; sizing the
  // vector up front means it never moves them.
  std::vector<std::string> keep(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    keep[i] = entries[i].second;
    zip_source_t* s = zip_source_buffer(za, keep[i].data(), keep[i].size(), 0);
    EXPECT_GE(zip_file_add(za, entries[i].first.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written here, not by the add calls, so ReadFile must come after it. The bytes
  // are copied into the result before dir goes out of scope.
  EXPECT_EQ(zip_close(za), 0);
  return ReadFile(p);
}

// The target must match the entry name that Book gives the workbook part, because the reader finds
// the workbook through this relationship.
const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";

// A minimal workbook with one sheet "S" holding the given sheetData, shared strings and styles.
std::string Book(const std::string& sheet_data, const std::string& sst = "", const std::string& styles = "",
                 const std::string& prefix = "") {
  // With prefix "x", p becomes "x:" and ns "xmlns:x", giving <x:workbook xmlns:x=...>. The prefix
  // is applied only to the workbook and worksheet parts built here; the caller must write it into
  // sheet_data, and the shared strings and styles stay unprefixed.
  std::string p = prefix.empty() ? "" : prefix + ":";
  std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  std::string wb = "<?xml version=\"1.0\"?><" + p + "workbook " + ns +
                   "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><" +
                   p + "sheets><" + p + "sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></" + p + "sheets></" + p +
                   "workbook>";
  // Targets come in both forms: the shared strings use a path from the package root, the others
  // are relative to xl/. All three relationships are listed even when the strings or styles part
  // is left out below, so tests that pass neither also check that the reader accepts targets with
  // no part behind them.
  std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="/xl/sharedStrings.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(</Relationships>)";
  // sheet_data goes in verbatim, with no escaping or checking, which lets tests plant broken XML.
  std::string ws = "<?xml version=\"1.0\"?><" + p + "worksheet " + ns +
                   "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><" + p + "sheetData>" + sheet_data +
                   "</" + p + "sheetData></" + p + "worksheet>";
  std::vector<std::pair<std::string, std::string>> e = {
      {"_rels/.rels", kRels}, {"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", ws}};
  // An empty argument leaves the whole part out of the archive; it does not produce an empty
  // table.
  if (!sst.empty()) {
    e.push_back({"xl/sharedStrings.xml",
                 "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + sst + "</sst>"});
  }
  if (!styles.empty()) {
    e.push_back({"xl/styles.xml",
                 "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + styles + "</styleSheet>"});
  }
  return Zip(e);
}

// Opens and reads in one go for tests that expect success. A failure is recorded and gives an
// empty vector, so execution continues in the caller, which should compare against rows it knows
// are not empty.
std::vector<RowCells> AllRows(const std::string& data, const std::string& sheet = "S", const Limits& l = {}) {
  auto f = File::Open(data, l);
  EXPECT_TRUE(f) << f.error().What();
  if (!f) return {};
  auto rows = f->GetRows(sheet);
  EXPECT_TRUE(rows) << rows.error().What();
  return rows ? *rows : std::vector<RowCells>{};
}

// ---- writer -> reader ----------------------------------------------------------------------

TEST(Xlsx, WrittenWorkbookReadsBack) {
  Writer w;
  auto a = w.AddSheet("点表");
  auto b = w.AddSheet("Modbus TCP");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_FALSE(w.AddSheet("modbus tcp"));  // names compare without letter case
  EXPECT_FALSE(w.AddSheet("a/b"));
  // One character more than the 31 that Excel allows in a sheet name.
  EXPECT_FALSE(w.AddSheet(std::string(32, 'x')));
  EXPECT_FALSE(w.AddSheet(""));
  ASSERT_OK(w.SetRow(*a, "A1", {Cell::Text("设备标识"), Cell::Text("点位标识"), Cell::Text(" x ")}));
  ASSERT_OK(w.SetRow(*a, "A2", {Cell::Text("d1"), Cell::Number(500), Cell::Bool(false), Cell::Bool(true),
                                Cell::Number(0.1), Cell::Number(-3.25), Cell::Number(1e-7)}));
  // Starts at C5 to leave rows 3 and 4 unwritten and columns A and B blank, and ends with an empty
  // cell and an empty text. The expected rows below show that gaps are filled but trailing blanks
  // are dropped.
  ASSERT_OK(w.SetRow(*a, "C5", {Cell::Text("late"), Cell(), Cell::Text("")}));
  ASSERT_OK(w.AddTable(*a, 0, 0, 1, 2));
  // These calls take row and column counted from zero, unlike the cell references given to SetRow,
  // so 1, 2 means C2.
  ASSERT_OK(w.AddValidation(*a, 1, 2, Validation::ListOf({"TRUE", "FALSE"})));
  ASSERT_OK(w.SetRow(*b, "B1", {Cell::Text("only")}));
  EXPECT_FALSE(w.SetRow(*a, "A0", {Cell::Text("x")}));
  // XFD is the last column, so the second cell would fall outside the sheet.
  EXPECT_FALSE(w.SetRow(*a, "XFD1", {Cell::Text("x"), Cell::Text("y")}));
  w.SetActive(*b);

  auto bytes = w.Bytes();
  ASSERT_OK(bytes);
  auto f = File::Open(*bytes);
  ASSERT_OK(f);
  EXPECT_EQ(f->SheetNames(), (std::vector<std::string>{"点表", "Modbus TCP"}));
  auto rows = f->GetRows("点表");
  ASSERT_OK(rows);
  // The reader returns every value as display text: 500 becomes "500", a false value "FALSE" and
  // 1e-7 "1E-07". Unwritten rows 3 and 4 come back as empty rows, so a row's index is always its
  // number minus one.
  std::vector<RowCells> want = {{"设备标识", "点位标识", " x "},
                                {"d1", "500", "FALSE", "TRUE", "0.1", "-3.25", "1E-07"},
                                {},
                                {},
                                {"", "", "late"}};
  EXPECT_EQ(*rows, want);
  auto other = f->GetRows("Modbus TCP");
  ASSERT_OK(other);
  EXPECT_EQ(*other, (std::vector<RowCells>{{"", "only"}}));

  // The stream numbers every row, including those the sheet leaves out.
  auto stream = f->OpenRows("点表");
  ASSERT_OK(stream);
  std::vector<size_t> numbers;
  while (stream->Next()) numbers.push_back(stream->RowNumber());
  // Next returns false both at the end and on an error, so Err has to be asked after the loop to
  // tell them apart.
  EXPECT_FALSE(stream->Err());
  EXPECT_EQ(numbers, (std::vector<size_t>{1, 2, 3, 4, 5}));

  auto missing = f->OpenRows("Sheet1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrSheetNotExist));

  // Clearing a row and copying a writer keep the original untouched.
  Writer copy = w;
  // Row 1 counted from zero is the sheet's row 2, the one starting with "d1". The two checks after
  // it prove that the copy does not share its rows with w.
  copy.ClearRow(*a, 1);
  EXPECT_TRUE(copy.Get(*a, 1, 0).IsEmpty());
  EXPECT_EQ(w.Get(*a, 1, 0), Cell::Text("d1"));
}

TEST(Xlsx, SaveCreatesPrivateFile) {
  TempDir dir;
  Writer w;
  ASSERT_OK(w.AddSheet("S"));
  ASSERT_OK(w.SetRow(0, "A1", {Cell::Text("secret")}));
  fs::path p = dir / "out.xlsx";
  ASSERT_OK(w.Save(p.string()));
  // An exact comparison over all permission bits: the owner may read and write, and any group,
  // other or execute bit fails the test.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto f = File::OpenPath(p.string());
  ASSERT_OK(f);
  auto rows = f->GetRows("S");
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, (std::vector<RowCells>{{"secret"}}));
}

TEST(Xlsx, WriterRefusesWhatExcelCannotHold) {
  Writer w;
  ASSERT_OK(w.AddSheet("S"));
  // SetRow accepts the long text; the limit is applied only when Bytes builds the file. The table
  // header below behaves the same way, so callers must check the result of Bytes even if each
  // earlier call succeeded.
  ASSERT_OK(w.SetRow(0, "A1", {Cell::Text(std::string(40000, 'x'))}));
  auto bytes = w.Bytes();
  ASSERT_FALSE(bytes);  // a cell holds at most 32767 characters
  Writer t;
  ASSERT_OK(t.AddSheet("S"));
  ASSERT_OK(t.SetRow(0, "A1", {Cell::Number(1)}));
  ASSERT_OK(t.AddTable(0, 0, 0, 1, 0));
  EXPECT_FALSE(t.Bytes());  // a table header must be a text
}

// ---- hand-made parts -----------------------------------------------------------------------

TEST(Xlsx, CellKinds) {
  // Indexes 0 to 3 as used by the cells: kept outer spaces; two rich runs joined to "rich" with
  // the phonetic text left out; escapes; an empty text. In the third, _x000D_ becomes a carriage
  // return and _x005F_ an underscore, and the resulting _x0041_ must not be decoded a second time.
  const std::string sst =
      R"(<si><t xml:space="preserve"> lead </t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r><rPh><t>phon</t></rPh></si>)"
      R"(<si><t>a_x000D_b_x005F_x0041_</t></si><si><t></t></si>)";
  // A cell's s attribute is a position in cellXfs, not a format id: s="1" leads to format 164,
  // s="2" to the built-in 10 and s="5" to 166, whose second section formats negative numbers.
  const std::string styles =
      R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="0.000"/><numFmt numFmtId="165" formatCode="yyyy\-mm\-dd hh:mm:ss"/>)"
      R"(<numFmt numFmtId="166" formatCode="&quot;¥&quot;#,##0.00;[Red]\-&quot;¥&quot;#,##0.00"/></numFmts>)"
      R"(<cellXfs count="6"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="10"/><xf numFmtId="165"/><xf numFmtId="3"/><xf numFmtId="166"/></cellXfs>)";
  // Row 1 has one cell per type, with formulas showing their stored value rather than their text.
  // Row 2 is missing. Row 3 applies the styles, and its s="9" lies past the six entries and falls
  // back to plain display. The last row has no number and becomes row 4; its cells without a
  // reference take the next column, so 1 and 2 land in A and B, and 6 follows E4 in F.
  const std::string data =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>)"
      R"(<c r="D1" t="inlineStr"><is><t>inline</t></is></c><c r="E1" t="b"><v>1</v></c><c r="F1" t="b"><v>0</v></c>)"
      R"(<c r="G1" t="str"><f>A1&amp;"x"</f><v>calc</v></c><c r="H1" t="e"><v>#DIV/0!</v></c><c r="I1"><f>1+2</f><v>3</v></c>)"
      R"(<c r="J1" t="s"><v>3</v></c></row>)"
      R"(<row r="3"><c r="A3" s="1"><v>1.5</v></c><c r="B3" s="2"><v>0.1234</v></c><c r="C3" s="3"><v>45307.5</v></c>)"
      R"(<c r="D3" s="4"><v>1234567.4</v></c><c r="E3" s="5"><v>-1234.5</v></c><c r="F3"><v>0.30000000000000004</v></c>)"
      R"(<c r="G3"><v>123456789012</v></c><c r="H3"><v>1E+20</v></c><c r="I3" s="9"><v>7</v></c></row>)"
      R"(<row><c><v>1</v></c><c><v>2</v></c><c r="E4"><v>5</v></c><c><v>6</v></c></row>)";
  auto rows = AllRows(Book(data, sst, styles));
  ASSERT_EQ(rows.size(), 4u);
  // Ten cells go in but nine come out, because J1 holds the empty string and trailing blanks are
  // dropped.
  EXPECT_EQ(rows[0], (RowCells{" lead ", "rich", "a\rb_x0041_", "inline", "TRUE", "FALSE", "calc", "#DIV/0!", "3"}));
  EXPECT_TRUE(rows[1].empty());
  EXPECT_EQ(rows[2], (RowCells{"1.500", "12.34%", "2024-01-16 12:00:00", "1,234,567", "-¥1,234.50", "0.3",
                               "123456789012", "1E+20", "7"}));
  EXPECT_EQ(rows[3], (RowCells{"1", "2", "", "", "5", "6"}));
}

TEST(Xlsx, PrefixedXmlAndRelativeParts) {
  // The first row element is number 2, so an empty row 1 must be put in front of it, just as B2
  // needs a blank for A2.
  auto rows = AllRows(Book(R"(<x:row r="2"><x:c r="B2" t="inlineStr"><x:is><x:t>v</x:t></x:is></x:c></x:row>)", "", "", "x"));
  EXPECT_EQ(rows, (std::vector<RowCells>{{}, {"", "v"}}));
}

TEST(Xlsx, NumberFormats) {
  struct Case {
    const char* raw;
    const char* code;
    const char* want;
  };
  // Each case is raw text, format code and expected display. Serial 60 gives 1900-02-29, a day
  // that never existed but that Excel counts, so 59 and 61 pin the days on either side. 2958465 is
  // the last day of 9999; anything later falls back to the plain number. The trailing comma in
  // "#,##0," divides by a thousand, so 1234567 shows as 1,235. With "0;(0)" the second section
  // supplies the parentheses and no minus sign is added. Text that is not a number passes through
  // unchanged.
  const Case cases[] = {
      {"500", "General", "500"},          {"500.0", "General", "500"},       {"-0", "General", "0"},
      {"0.1", "0.00", "0.10"},            {"2.675", "0", "3"},               {"1234.5", "#,##0.00", "1,234.50"},
      {"0.5", "0%", "50%"},               {"0.5", "#.00", ".50"},            {"12345", "0.00E+00", "1.23E+04"},
      {"-5", "0;(0)", "(5)"},             {"0", "0;-0;\"zero\"", "zero"},    {"3", "0 \"kg\"", "3 kg"},
      {"45307", "yyyy-mm-dd", "2024-01-16"}, {"45307.75", "h:mm AM/PM", "6:00 PM"}, {"1.5", "[h]:mm", "36:00"},
      {"60", "yyyy-mm-dd", "1900-02-29"}, {"1", "d-mmm-yy", "1-Jan-00"},      {"0.25", "mm:ss", "00:00"},
      {"abc", "0.00", "abc"},             {"7", "@", "7"},                   {"1.5", "# ?/?", "1.5"},
      {"1234567", "#,##0,", "1,235"},     {"45307", "dddd", "Tuesday"},      {"1.0000001", "General", "1.0000001"},
      {"2958465.5", "yyyy-mm-dd hh", "9999-12-31 12"}, {"2958466", "yyyy-mm-dd", "2958466"},
      {"1e300", "yyyy-mm-dd", "1E+300"},  {"59", "yyyy-mm-dd", "1900-02-28"}, {"61", "ddd d mmm yyyy", "Thu 1 Mar 1900"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.raw, c.code), c.want) << c.raw << " " << c.code;
  // The third argument selects the 1904 date system, in which day 0 is 1904-01-01.
  EXPECT_EQ(FormatNumber("0", "yyyy-mm-dd", true), "1904-01-01");
  EXPECT_EQ(BuiltinNumberFormat(14), "mm-dd-yy");
  EXPECT_EQ(BuiltinNumberFormat(13), "# ?\?/?\?");
  EXPECT_EQ(BuiltinNumberFormat(100), "");
}

TEST(Xlsx, CellReferences) {
  EXPECT_EQ(ColumnIndex("A"), 0u);
  // Letters act as base-26 digits from 1 to 26, less one at the end, in either case: "ab" is 1*26
  // + 2 - 1 = 27. XFD gives 24*676 + 6*26 + 4 - 1 = 16383, the last column, so XFE is refused.
  EXPECT_EQ(ColumnIndex("ab"), 27u);
  EXPECT_EQ(ColumnIndex("XFD"), 16383u);
  EXPECT_FALSE(ColumnIndex("XFE"));
  EXPECT_FALSE(ColumnIndex(""));
  EXPECT_EQ(ColumnName(0), "A");
  EXPECT_EQ(ColumnName(22), "W");
  EXPECT_EQ(ColumnName(16383), "XFD");
  auto r = ParseCellRef("W2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row, 1u);
  EXPECT_EQ(r->col, 22u);
  // Besides missing parts and stray characters, this covers a row with a leading zero and row
  // 1048577, one past Excel's last.
  for (const char* bad : {"A", "1", "A01", "A1048577", "A-1", "A1x"}) EXPECT_FALSE(ParseCellRef(bad)) << bad;
}

// ---- bad input ---------------------------------------------------------------------------

TEST(Xlsx, NotAWorkbook) {
  // The third input starts with a ZIP signature but is no archive; the fourth is a sound archive
  // without a workbook. All must give the same error kind.
  for (const std::string& data : {std::string(), std::string("plain text"), std::string("PK\x03\x04garbage", 11),
                                  Zip({{"hello.txt", "hi"}})}) {
    auto f = File::Open(data);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(kErrNotWorkbook)) << f.error().What();
  }
  // A shared-string index past the table, rows out of order, a bad cell reference.
  for (const std::string& sheet : {std::string(R"(<row r="1"><c r="A1" t="s"><v>4</v></c></row>)"),
                                   std::string(R"(<row r="2"/><row r="2"/>)"),
                                   std::string(R"(<row r="1"><c r="B1"><v>1</v></c><c r="A1"><v>1</v></c></row>)"),
                                   std::string(R"(<row r="1"><c r="1A"><v>1</v></c></row>)")}) {
    // Open succeeds although the sheet is bad: faults in rows and cells, including an index of 4
    // into a table of one string, surface only when the rows are read.
    auto f = File::Open(Book(sheet, "<si><t>x</t></si>"));
    ASSERT_OK(f);
    auto rows = f->GetRows("S");
    ASSERT_FALSE(rows) << sheet;
    EXPECT_TRUE(rows.error().Is(kErrMalformed)) << rows.error().What();
  }
  // The row and cell are never closed, so the sheet is not well-formed XML, yet this too shows up
  // only in GetRows.
  auto broken = File::Open(Book("<row r=\"1\"><c>"));
  ASSERT_OK(broken);
  EXPECT_FALSE(broken->GetRows("S"));
}

TEST(Xlsx, SizeBounds) {
  // A sheet that inflates a thousandfold: refused when the part bound is below its size.
  std::string big(2 << 20, ' ');
  // The 2 MiB of spaces sit after the only row and compress to under 64 KiB, so the archive's own
  // size gives no hint. Unlike bad rows, an oversized part is already refused by Open.
  std::string bomb = Book("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>" + big);
  EXPECT_LT(bomb.size(), 64u << 10);
  Limits l;
  l.max_part_bytes = 1 << 20;
  auto f = File::Open(bomb, l);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kErrTooLarge)) << f.error().What();
  Limits total;
  // Only the total is lowered here, so the refusal comes from the sum over the parts and not from
  // the bound on a single one.
  total.max_total_bytes = 1 << 20;
  f = File::Open(bomb, total);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kErrTooLarge));
  EXPECT_TRUE(File::Open(bomb));  // within the default bounds

  Limits file;
  // This bound applies to the archive as passed in, before anything is inflated.
  file.max_file_bytes = 100;
  f = File::Open(bomb, file);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kErrTooLarge));

  struct Case {
    std::string sheet;
    Limits limits;
  };
  Limits rows, cols, cells;
  rows.max_rows = 10;
  cols.max_columns = 10;
  cells.max_cells = 10;
  // Each sheet goes just past one bound: row 11 of 10, column K as the 11th of 10. The last shows
  // that blanks count as cells: each row is 6 wide up to F, which fits alone, but two make 12
  // against a limit of 10.
  const Case cases[] = {
      {R"(<row r="11"><c r="A11"><v>1</v></c></row>)", rows},
      {R"(<row r="1"><c r="K1"><v>1</v></c></row>)", cols},
      {R"(<row r="1"><c r="A1"><v>1</v></c><c r="XFD1"><v>1</v></c></row>)", Limits{}},  // fine: within Excel's bounds
      {R"(<row r="1"><c r="F1"><v>1</v></c></row><row r="2"><c r="F2"><v>1</v></c></row>)", cells},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto book = File::Open(Book(cases[i].sheet), cases[i].limits);
    ASSERT_OK(book);
    auto got = book->GetRows("S");
    // Index 2 is the one case that must succeed, so keep its place when adding cases. A value in
    // XFD1 widens the row to all 16384 columns.
    if (i == 2) {
      ASSERT_OK(got);
      EXPECT_EQ(got->at(0).size(), 16384u);
      continue;
    }
    ASSERT_FALSE(got) << i;
    EXPECT_TRUE(got.error().Is(kErrTooLarge)) << got.error().What();
  }
  // Bounds hold for the streamed rows too: the good rows before the bad one still come.
  auto book = File::Open(Book(R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="12"/>)"), rows);
  ASSERT_OK(book);
  auto stream = book->OpenRows("S");
  ASSERT_OK(stream);
  ASSERT_TRUE(stream->Next());
  EXPECT_EQ(stream->Columns(), (RowCells{"1"}));
  // Row 12 breaks the limit of 10 at once: no empty rows for the gap are handed out first. Row 1
  // was already delivered, whereas GetRows returns only the error for such a sheet.
  EXPECT_FALSE(stream->Next());
  ASSERT_TRUE(stream->Err());
  EXPECT_TRUE(stream->Err()->Is(kErrTooLarge));
}

// ---- openpyxl --------------------------------------------------------------------------------

bool HaveOpenpyxl() { return std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") == 0; }

std::string RunPython(const std::string& script, const fs::path& dir) {
  fs::path py = dir / "script.py";
  fs::path out = dir / "out.txt";
  // The temporary stream is closed at the end of this statement, so the script is fully on disk
  // before Python starts.
  std::ofstream(py) << script;
  // Error output goes into the same file, so a Python traceback appears in the failure message; a
  // warning would also become part of the returned text.
  std::string cmd = "/usr/bin/python3 " + py.string() + " > " + out.string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = ReadFile(out);
  EXPECT_EQ(rc, 0) << text;
  return text;
}

TEST(Xlsx, OpenpyxlReadsOurFile) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  Writer w;
  ASSERT_OK(w.AddSheet("First"));
  ASSERT_OK(w.AddSheet("点表"));
  // Sheet 1 is the second one, so the test also shows that cells, table and validations land on
  // the right sheet while the first stays empty.
  ASSERT_OK(w.SetRow(1, "A1", {Cell::Text("设备标识"), Cell::Text("是否为数组")}));
  ASSERT_OK(w.SetRow(1, "A2", {Cell::Number(12.5), Cell::Bool(false)}));
  ASSERT_OK(w.SetRow(1, "B4", {Cell::Text("x")}));
  ASSERT_OK(w.AddTable(1, 0, 0, 1, 1));
  ASSERT_OK(w.AddValidation(1, 1, 1, Validation::ListOf({"TRUE", "FALSE"})));
  // A minimum length of 2 placed on A2; the input title and the warning flag must come back as
  // openpyxl's promptTitle and errorStyle.
  Validation req = Validation::TextLengthOf(Validation::Criteria::GreaterOrEqual, 2);
  req.input_title = "该项为必填项";
  req.warning = true;
  ASSERT_OK(w.AddValidation(1, 1, 0, req));
  fs::path p = dir / "ours.xlsx";
  ASSERT_OK(w.Save(p.string()));
  std::string out = RunPython(R"(
import openpyxl
wb = openpyxl.load_workbook(")" + p.string() + R"(")
print(wb.sheetnames)
ws = wb["点表"]
for row in ws.iter_rows(values_only=True):
    print(list(row))
print(sorted(ws.tables.keys()), [t.ref for t in ws.tables.values()])
for dv in ws.data_validations.dataValidation:
    print(dv.type, dv.formula1, str(dv.sqref), dv.promptTitle, dv.errorStyle)
)",
                              dir.path());
  // Row 3 was never written and reads as None in both columns. The table given as 0, 0 to 1, 1
  // comes back as A1:B2.
  EXPECT_EQ(out,
            "['First', '点表']\n"
            "['设备标识', '是否为数组']\n"
            "[12.5, False]\n"
            "[None, None]\n"
            "[None, 'x']\n"
            "['Table1'] ['A1:B2']\n"
            "list \"TRUE,FALSE\" B2 None None\n"
            "textLength 2 A2 该项为必填项 warning\n");
}

TEST(Xlsx, WeReadOpenpyxlFile) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  fs::path p = dir / "theirs.xlsx";
  // The returned text is not needed; RunPython itself records a failure if the script exits with
  // an error.
  RunPython(R"(
import openpyxl, datetime
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Other"
ws2 = wb.create_sheet("点表")
ws2.append(["设备标识", "数", "布尔", "日期", "格式"])
ws2.append(["d1", 500, True, datetime.datetime(2024, 1, 16, 8, 30, 15), 1.5])
ws2["E2"].number_format = "0.00"
ws2["C5"] = "  gap  "
wb.save(")" + p.string() + R"(")
)",
            dir.path());
  auto f = File::OpenPath(p.string());
  ASSERT_OK(f);
  EXPECT_EQ(f->SheetNames(), (std::vector<std::string>{"Other", "点表"}));
  auto rows = f->GetRows("点表");
  ASSERT_OK(rows);
  // The date shows as 8:30:15 without a leading zero because openpyxl's default datetime format
  // uses a single h. The value in C5 leaves rows 3 and 4 empty, and its outer spaces must survive.
  EXPECT_EQ(*rows, (std::vector<RowCells>{{"设备标识", "数", "布尔", "日期", "格式"},
                                          {"d1", "500", "TRUE", "2024-01-16 8:30:15", "1.50"},
                                          {},
                                          {},
                                          {"", "", "  gap  "}}));
}

}  // namespace
}  // namespace corvane::xlsx
