// Runs the workbook fuzz entry over malformed parts and seeded mutations of good parts and whole
// workbooks (the compiler here has no libFuzzer; a clang build also gets the fuzzer binary).
#include <gtest/gtest.h>

#include "support/fuzz.h"
#include "support/stored_zip.h"
#include "xlsx/reader.h"
#include "xlsx/writer.h"

// C linkage keeps the symbol name unmangled, as libFuzzer requires of its entry point. Here the
// tests call it as an ordinary function, so no fuzzer runtime is needed to run the inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Declared at global scope, since the same declaration inside corvane::xlsx would name a different
// function. The seed check below opens the returned string as a workbook.
std::string FuzzWorkbook(std::string_view part, size_t which);

namespace corvane::xlsx {
namespace {

// Passes pointer and length, so zero bytes inside the input survive. That matters from the first
// byte on: the control byte of kSheet is itself 0.
int Feed(const std::string& s) { return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The entry's control byte names the part the rest replaces.
enum Part : char { kSheet = 0, kStrings = 1, kBook = 2, kRels = 3, kStyles = 4, kFile = 5 };
// The control byte is the raw enum value, not a digit character. In(kSheet, "") is therefore one
// zero byte, not an empty input.
std::string In(Part p, std::string_view rest) { return std::string(1, p) + std::string(rest); }

const std::string kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
// The rows go in unescaped, so a case can break the markup from inside an otherwise complete
// sheet, as the run of 3000 '<' does.
std::string Sheet(const std::string& rows) { return "<worksheet " + kNs + "><sheetData>" + rows + "</sheetData></worksheet>"; }

}  // namespace

// Passing means only that the entry returns 0. Whether the reader rejects a part or tolerates it
// is not asserted.
TEST(XlsxFuzz, MalformedParts) {
  const std::vector<std::string> cases = {
      In(kFile, ""),
      In(kFile, "PK\x03\x04"),
      In(kFile, corvane::testing::StoredZip({{"xl/workbook.xml", "<workbook"}})),
      In(kSheet, ""),
      In(kSheet, "<worksheet"),
      In(kSheet, Sheet("<row r=\"0\"><c r=\"A0\"/></row>")),
      In(kSheet, Sheet("<row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row>")),  // past every row bound
      In(kSheet, Sheet("<row r=\"3\"/><row r=\"2\"/>")),                              // rows out of order
      In(kSheet, Sheet("<row><c r=\"XFE1\"><v>1</v></c></row>")),                     // column past XFD
      In(kSheet, Sheet("<row><c r=\"BL1\"><v>1</v></c></row>")),                      // past the test's 64 columns
      In(kSheet, Sheet("<row><c t=\"s\"><v>99999999999</v></c><c t=\"s\"><v>-1</v></c></row>")),
      In(kSheet, Sheet("<row><c s=\"99\"><v>1e308</v></c><c s=\"-1\"><v>nan</v></c></row>")),
      In(kSheet, Sheet(std::string(3000, '<'))),
      In(kStrings, "<sst " + kNs + "><si><r><t>a</t></r><r><t>" + std::string(500, 'b') + "</t></r></si><si/></sst>"),
      In(kStrings, "<sst><si><t>&#xFFFFFFFF;&bogus;&#0;</t></si></sst>"),
      In(kBook, "<workbook><sheets><sheet name=\"S\" r:id=\"rId99\"/><sheet/></sheets></workbook>"),
      In(kRels, "<Relationships><Relationship Id=\"rId1\" Target=\"../../../../etc/passwd\"/></Relationships>"),
      In(kStyles, "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm;;;@&quot;\"/></numFmts>"
                  "<cellXfs><xf numFmtId=\"999999999999\"/></cellXfs></styleSheet>"),
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c), 0) << c;
}

// Unlike the malformed cases, these seeds must be readable before they are mutated; a seed
// rejected at the start would exercise little beyond that rejection.
TEST(XlsxFuzz, SeededMutations) {
  Writer w;
  auto a = w.AddSheet("Points");
  ASSERT_TRUE(a);
  ASSERT_TRUE(w.SetRow(*a, "A1", {Cell::Text("device"), Cell::Number(500), Cell::Bool(true), Cell::Text("")}));
  // Starts at C4 after a row at A1, so the written workbook has skipped rows and leading empty
  // columns.
  ASSERT_TRUE(w.SetRow(*a, "C4", {Cell::Number(-0.125)}));
  auto written = w.Bytes();
  ASSERT_TRUE(written) << written.error().What();
  const std::vector<std::string> seeds = {
      In(kSheet, Sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>x</t></is></c>"
                       "<c r=\"C1\" t=\"b\"><v>1</v></c></row><row r=\"3\"><c r=\"B3\" s=\"0\"><v>45292.5</v></c>"
                       "<c r=\"C3\"><f>A1+1</f><v>2</v></c><c r=\"D3\" t=\"str\"><v>t</v></c></row>")),
      In(kSheet, Sheet("<row><c><v>1</v></c><c/><c><v>3</v></c></row><row/>")),
      In(kStrings, "<sst " + kNs + "><si><t xml:space=\"preserve\"> a </t></si><si><r><t>b</t></r><r><t>c</t></r></si></sst>"),
      In(kBook, "<workbook " + kNs + " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                "<workbookPr date1904=\"1\"/><sheets><sheet name=\"T\" sheetId=\"2\" r:id=\"rId4\"/></sheets></workbook>"),
      In(kStyles, "<styleSheet " + kNs + "><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm\"/></numFmts>"
                  "<cellXfs><xf numFmtId=\"164\"/><xf numFmtId=\"10\"/></cellXfs></styleSheet>"),
      In(kFile, *written),
  };
  // Every seed makes a workbook whose sheets read to their end, so mutations start from there.
  for (const auto& s : seeds) {
    // A kFile seed is already a whole workbook and only loses its control byte. For the others
    // that byte selects the part to replace: a styles seed passes 4 and the XML after it.
    auto book = File::Open(s[0] == kFile ? s.substr(1) : FuzzWorkbook(s.substr(1), static_cast<size_t>(s[0])));
    ASSERT_TRUE(book) << book.error().What();
    for (const auto& name : book->SheetNames()) {
      // Opening is not enough for the check, so the rows of each listed sheet are read as well.
      auto rows = book->GetRows(name);
      ASSERT_TRUE(rows) << name << ": " << rows.error().What();
    }
  }
  // The assertion returns from the lambda only, so a failing input is recorded without itself
  // ending the FuzzSeeds call.
  corvane::testing::FuzzSeeds(seeds, 3000, 20261225, [](const std::string& in) { ASSERT_EQ(Feed(in), 0); });
}

}  // namespace corvane::xlsx
