// Fuzz entry for the workbook reader: after a control byte the input is either the whole file or
// one part (a sheet, the shared strings, the workbook, its relationships, the styles) of an
// otherwise good workbook. Every sheet that opens is read to its end under tight limits; rows come
// one by one, numbered in order, never past the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/stored_zip.h"
#include "xlsx/reader.h"

using namespace corvane;
using namespace corvane::xlsx;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

}  // namespace

// The good workbook with one part (0 sheet, 1 shared strings, 2 workbook, 3 its relationships,
// 4 styles) replaced; the test driver checks its seeds with it.
std::string FuzzWorkbook(std::string_view part, size_t which) {
  std::string parts[5] = {
      std::string("<worksheet xmlns=\"").append(kMain).append("\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                                              "<c r=\"B1\"><v>1.5</v></c></row></sheetData></worksheet>"),
      std::string("<sst xmlns=\"").append(kMain).append("\"><si><t>a</t></si></sst>"),
      std::string("<workbook xmlns=\"").append(kMain).append("\" xmlns:r=\"").append(kRel).append(
          "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"T\" sheetId=\"2\" r:id=\"rId4\"/>"
          "</sheets></workbook>"),
      std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"").append(kRel).append("/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                  "<Relationship Id=\"rId4\" Type=\"").append(kRel).append("/worksheet\" Target=\"worksheets/sheet2.xml\"/>"
                  "<Relationship Id=\"rId2\" Type=\"").append(kRel).append("/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                  "<Relationship Id=\"rId3\" Type=\"").append(kRel).append("/styles\" Target=\"styles.xml\"/></Relationships>"),
      std::string("<styleSheet xmlns=\"").append(kMain).append("\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.00\"/>"
                                                               "</numFmts><cellXfs><xf numFmtId=\"164\"/></cellXfs></styleSheet>"),
  };
  parts[which] = std::string(part);
  return corvane::testing::StoredZip({
      {"_rels/.rels",
       std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"").append(kRel).append("/officeDocument\" Target=\"xl/workbook.xml\"/>"
                   "</Relationships>")},
      {"xl/workbook.xml", parts[2]},
      {"xl/_rels/workbook.xml.rels", parts[3]},
      {"xl/worksheets/sheet1.xml", parts[0]},
      {"xl/worksheets/sheet2.xml", parts[0]},
      {"xl/sharedStrings.xml", parts[1]},
      {"xl/styles.xml", parts[4]},
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Limits limits;
  limits.max_file_bytes = 1 << 20;
  limits.max_part_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  limits.max_sheets = 16;
  limits.max_rows = 2000;
  limits.max_columns = 64;
  limits.max_cells = 20000;

  const size_t which = data[0] % 6;
  const std::string file = which == 5 ? std::string(input) : FuzzWorkbook(input, which);
  auto book = File::Open(file, limits);
  if (!book) return 0;
  Check(book->SheetNames().size() <= limits.max_sheets);
  for (const auto& name : book->SheetNames()) {
    auto rows = book->OpenRows(name);
    if (!rows) continue;
    size_t n = 0, cells = 0;
    while (rows->Next()) {
      Check(rows->RowNumber() == ++n);
      Check(n <= limits.max_rows && rows->Columns().size() <= limits.max_columns);
      cells += rows->Columns().size();
      Check(cells <= limits.max_cells);
    }
  }
  return 0;
}
