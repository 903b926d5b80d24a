/*
 * Turns the bytes of an XLSX package into sheet names and rows of text. File::Open inflates parts
 * through an Archive, following relationships from the package to the workbook and on to its
 * sheets, shared strings and styles, and gathers the results in one Impl. Sheet XML stays unparsed
 * there until OpenRows builds a Rows::State from it; that state shares ownership of the Impl, so a
 * stream can outlive its File. Rows::Next then walks the row elements and CellText resolves each
 * cell against the strings and formats loaded earlier. Rows are checked as they are streamed, so a
 * malformed one can surface after good ones.
 */
#include "xlsx/reader.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <pugixml.hpp>

#include <fmt/format.h>

namespace corvane::xlsx {

namespace {

Error Coded(std::string_view code, std::string message) {
  Error e(std::move(message));
  e.WithCode(std::string(code));
  return e;
}
std::unexpected<Error> FailCoded(std::string_view code, std::string message) {
  return std::unexpected<Error>(Coded(code, std::move(message)));
}

// Only exact multiples of 2^20 are shown in MiB, so a message never rounds a limit: 50331648 gives
// "48 MiB", 1000000 gives "1000000 bytes".
std::string Mib(size_t n) {
  if (n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  return fmt::format("{} bytes", n);
}

// ---- XML helpers (element and attribute names compared without their prefix) ----------------

std::string_view LocalName(const char* name) {
  // Producers are free to choose the namespace prefix, so "x:row" and "row" both have to come out
  // as "row".
  std::string_view s(name);
  auto p = s.find(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// A null node has no children, so calls can be nested without checks: when the outer element is
// absent the inner lookup just gives a null node as well.
pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

pugi::xml_node NextSibling(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// A missing attribute comes back null, and its value() reads as an empty string. Callers rely on
// this and often do not test for presence.
pugi::xml_attribute Attr(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) == local) return a;
  }
  return {};
}

// Text content of a node: its character data and CDATA children.
std::string NodeText(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Three bytes are enough because the only caller passes four hex digits, at most 0xFFFF. For
// example 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strings in OOXML escape characters XML cannot carry as "_xHHHH_" (a literal "_x" as "_x005F_x").
std::string DecodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // An escape is exactly seven characters: "_x", four digits and the closing "_". The length
    // test comes first so that s[i + 6] stays inside the string.
    if (i + 7 <= s.size() && s.compare(i, 2, "_x") == 0 && s[i + 6] == '_') {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) {
          ok = false;
          break;
        }
        cp = cp * 16 + static_cast<uint32_t>(d);
      }
      // Surrogate values have no UTF-8 form of their own, so such an escape stays in the text as
      // written, as does one with a digit that is not hex.
      if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
        AppendUtf8(out, cp);
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Text of a shared-string item or an inline string: its <t>, or the <t> of its rich-text runs
// (phonetic runs left out).
std::string RichText(pugi::xml_node si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto name = LocalName(c.name());
    if (name == "t") {
      out += NodeText(c);
    } else if (name == "r") {
      if (auto t = Child(c, "t")) out += NodeText(t);
    }
  }
  return DecodeEscapes(std::move(out));
}

// By default pugixml drops text nodes made only of whitespace. The extra flag keeps them, so a
// string item such as "<t> </t>" still reads as one space.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;

// load_buffer works on its own copy of the data, so `data` may go away while `doc` is still in
// use. `part` serves only to name the source in the error.
Result<> ParseXml(pugi::xml_document& doc, const std::string& data, std::string_view part) {
  pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size(), kParseFlags);
  if (!r) return FailCoded(kErrMalformed, fmt::format("xlsx: {}: {} at offset {}", part, r.description(), r.offset));
  return {};
}

// ---- part names --------------------------------------------------------------------------

// Resolves a relationship target against the folder of the part that holds the relationship.
std::string ResolveTarget(std::string_view base_part, std::string_view target) {
  std::vector<std::string> segs;
  std::string_view rest = target;
  if (!target.empty() && target.front() == '/') {
    rest = target.substr(1);
  } else {
    auto slash = base_part.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : base_part.substr(0, slash);
    size_t i = 0;
    while (i < dir.size()) {
      auto j = dir.find('/', i);
      if (j == std::string_view::npos) j = dir.size();
      if (j > i) segs.emplace_back(dir.substr(i, j - i));
      i = j + 1;
    }
  }
  size_t i = 0;
  // The bound is inclusive so that the step after the last slash still runs; i then becomes size +
  // 1 and ends the loop. Empty segments, as from a doubled slash, are dropped below.
  while (i <= rest.size()) {
    auto j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    if (seg == "..") {
      // A ".." above the package root is ignored, so the result cannot climb out of the package.
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// The relationships of a part sit in a "_rels" folder beside it: "xl/workbook.xml" has
// "xl/_rels/workbook.xml.rels".
std::string RelsPartOf(std::string_view part) {
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Relationship types are matched by their last path segment, since the transitional and strict
// forms of OOXML use different URI prefixes for the same kind of part.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Folds ASCII letters only and does not depend on the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- the archive ---------------------------------------------------------------------------

class Archive {
 public:
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    // Discarding closes the archive without trying to write anything back, and releases the source
    // that it owns.
    if (za_) zip_discard(za_);
  }

  // The archive reads straight from `data` without copying it (the 0 passed below also means
  // libzip will not free it), so the buffer must outlive the Archive. File::Open keeps its Archive
  // local, so the caller's view has to last only for that call.
  static Result<std::unique_ptr<Archive>> Open(std::string_view data, const Limits& limits) {
    if (data.size() > limits.max_file_bytes) {
      return FailCoded(kErrTooLarge, fmt::format("xlsx: the file is larger than {}", Mib(limits.max_file_bytes)));
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
    if (!src) {
      // The message belongs to `ze`, so it is copied before zip_error_fini releases it.
      std::string why = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return FailCoded(kErrNotWorkbook, "xlsx: not a ZIP archive: " + why);
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!za) {
      std::string why = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      // libzip takes over the source only when opening succeeds; on failure it still belongs to
      // this function.
      zip_source_free(src);
      return FailCoded(kErrNotWorkbook, "xlsx: not a ZIP archive: " + why);
    }
    zip_error_fini(&ze);
    // Ownership passes to the Archive before the entry count is checked, so the early return below
    // closes the archive too.
    auto a = std::unique_ptr<Archive>(new Archive(za, limits));
    zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
      return FailCoded(kErrTooLarge, fmt::format("xlsx: the archive has more than {} entries", limits.max_entries));
    }
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!name) continue;
      // emplace keeps the first entry when a name occurs twice. The same holds for names that
      // differ only in case in the folded map.
      a->names_.emplace(name, static_cast<zip_uint64_t>(i));
      a->lower_names_.emplace(Lower(name), static_cast<zip_uint64_t>(i));
    }
    return a;
  }

  // The entry of a part name (names match case-insensitively, as in OPC packages).
  std::optional<zip_uint64_t> Find(std::string_view part) const {
    if (auto it = names_.find(std::string(part)); it != names_.end()) return it->second;
    if (auto it = lower_names_.find(Lower(part)); it != lower_names_.end()) return it->second;
    return std::nullopt;
  }

  // The inflated part, counted against the part and total bounds while it is read (the sizes
  // the archive declares are not trusted).
  Result<std::optional<std::string>> Read(std::string_view part) {
    auto idx = Find(part);
    if (!idx) return std::optional<std::string>();
    zip_stat_t st;
    zip_stat_init(&st);
    // A declared size can refuse a part early, before any inflating; it never admits one. The loop
    // below is what enforces the bounds.
    if (zip_stat_index(za_, *idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > limits_.max_part_bytes) {
      return TooLarge(part);
    }
    zip_file_t* f = zip_fopen_index(za_, *idx, 0);
    if (!f) return FailCoded(kErrMalformed, fmt::format("xlsx: {}: {}", part, zip_strerror(za_)));
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t got = zip_fread(f, buf, sizeof buf);
      if (got < 0) {
        std::string why = zip_file_strerror(f);
        zip_fclose(f);
        return FailCoded(kErrMalformed, fmt::format("xlsx: {}: {}", part, why));
      }
      if (got == 0) break;
      auto g = static_cast<size_t>(got);
      // Tested before the chunk is appended, so neither the part nor the running total ever passes
      // its bound. A part of exactly max_part_bytes is accepted.
      if (out.size() + g > limits_.max_part_bytes || total_ + g > limits_.max_total_bytes) {
        zip_fclose(f);
        return TooLarge(part);
      }
      out.append(buf, g);
      total_ += g;
    }
    zip_fclose(f);
    return std::optional<std::string>(std::move(out));
  }

 private:
  Archive(zip_t* za, const Limits& limits) : za_(za), limits_(limits) {}

  // The message names both bounds because the caller does not say which of them was hit.
  std::unexpected<Error> TooLarge(std::string_view part) const {
    return FailCoded(kErrTooLarge, fmt::format("xlsx: {} inflates past {} (or the workbook past {})", part,
                                               Mib(limits_.max_part_bytes), Mib(limits_.max_total_bytes)));
  }

  zip_t* za_;
  Limits limits_;
  // Inflated bytes summed over all Read calls on this archive; it is never reset.
  size_t total_ = 0;
  std::map<std::string, zip_uint64_t> names_;
  std::map<std::string, zip_uint64_t> lower_names_;
};

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
  // When true, `target` is the text from the file, unresolved, and does not name a part of the
  // archive.
  bool external = false;
};

// Maps relationship IDs to their targets. An empty `source_part` stands for the package itself. A
// missing relationships part gives an empty map rather than an error, because parts without
// relationships need not have one. If an ID is repeated, the first one stays.
Result<std::map<std::string, Relationship>> ReadRels(Archive& a, std::string_view source_part) {
  std::map<std::string, Relationship> out;
  std::string rels_part = source_part.empty() ? "_rels/.rels" : RelsPartOf(source_part);
  auto data = a.Read(rels_part);
  if (!data) return Fail(data.error());
  if (!*data) return out;
  pugi::xml_document doc;
  if (auto r = ParseXml(doc, **data, rels_part); !r) return Fail(r.error());
  pugi::xml_node root = Child(doc, "Relationships");
  for (pugi::xml_node rel = Child(root, "Relationship"); rel; rel = NextSibling(rel, "Relationship")) {
    Relationship r;
    r.type = Attr(rel, "Type").value();
    r.external = std::string_view(Attr(rel, "TargetMode").value()) == "External";
    r.target = r.external ? Attr(rel, "Target").value() : ResolveTarget(source_part, Attr(rel, "Target").value());
    out.emplace(Attr(rel, "Id").value(), std::move(r));
  }
  return out;
}

}  // namespace

// ---- the workbook --------------------------------------------------------------------------

struct File::Impl {
  Limits limits;
  std::vector<std::string> sheet_names;
  std::vector<std::optional<std::string>> sheet_xml;  // none: not a worksheet (chart sheet ...)
  std::vector<std::string> shared_strings;
  std::vector<std::string> xf_formats;  // number format code per cell style index
  bool date1904 = false;

  Result<std::string> CellText(pugi::xml_node c) const;
};

// The cell type in "t" decides how <v> is read. Without a <v> the text is empty, except for inline
// strings, whose text sits in <is>. A type not handled below, or none, is treated as a number.
Result<std::string> File::Impl::CellText(pugi::xml_node c) const {
  std::string_view t = Attr(c, "t").value();
  pugi::xml_node v = Child(c, "v");
  if (t == "inlineStr") {
    if (auto is = Child(c, "is")) return RichText(is);
    return v ? DecodeEscapes(NodeText(v)) : std::string();
  }
  if (!v) return std::string();
  std::string text = NodeText(v);
  if (t == "s") {
    size_t idx = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), idx);
    // The whole value has to be a valid index. "3x", "-1", an empty value or an index past the
    // table is an error, as there is no text that could stand in for it.
    if (ec != std::errc() || p != text.data() + text.size() || idx >= shared_strings.size()) {
      return FailCoded(kErrMalformed, fmt::format("xlsx: cell {}: no shared string {:?}", Attr(c, "r").value(), text));
    }
    return shared_strings[idx];
  }
  if (t == "b") return std::string(text == "1" ? "TRUE" : "FALSE");
  // Formula strings, error values and ISO dates already hold their display text, so no number
  // format is applied.
  if (t == "str" || t == "e" || t == "d") return DecodeEscapes(std::move(text));
  // A number, shown through the number format of the cell's style.
  size_t style = 0;
  // Without a readable "s" attribute the style stays 0, the first cell format.
  if (auto s = Attr(c, "s")) {
    std::string_view sv = s.value();
    std::from_chars(sv.data(), sv.data() + sv.size(), style);
  }
  // A workbook without a styles part leaves xf_formats empty, and then each number is shown as
  // General.
  std::string_view code = style < xf_formats.size() ? std::string_view(xf_formats[style]) : "General";
  return FormatNumber(text, code, date1904);
}

namespace {

Result<std::vector<std::string>> ReadSharedStrings(const std::string& data, std::string_view part) {
  pugi::xml_document doc;
  if (auto r = ParseXml(doc, data, part); !r) return Fail(r.error());
  std::vector<std::string> out;
  pugi::xml_node sst = Child(doc, "sst");
  // Every <si> adds one entry, even an empty one. Cells refer to strings by position, so skipping
  // an item would shift all those after it.
  for (pugi::xml_node si = Child(sst, "si"); si; si = NextSibling(si, "si")) out.push_back(RichText(si));
  return out;
}

// Returns one format code per <xf> of cellXfs, in file order, because a cell's "s" attribute is an
// index into that list.
Result<std::vector<std::string>> ReadStyles(const std::string& data, std::string_view part) {
  pugi::xml_document doc;
  if (auto r = ParseXml(doc, data, part); !r) return Fail(r.error());
  pugi::xml_node sheet = Child(doc, "styleSheet");
  std::map<int, std::string> custom;
  for (pugi::xml_node f = Child(Child(sheet, "numFmts"), "numFmt"); f; f = NextSibling(f, "numFmt")) {
    custom[Attr(f, "numFmtId").as_int(-1)] = Attr(f, "formatCode").value();
  }
  std::vector<std::string> out;
  for (pugi::xml_node xf = Child(Child(sheet, "cellXfs"), "xf"); xf; xf = NextSibling(xf, "xf")) {
    int id = Attr(xf, "numFmtId").as_int(0);
    // Formats defined in the workbook are looked up first, so a definition there overrides a
    // built-in one with the same ID. An ID known to neither side falls back to General, which
    // keeps the positions aligned.
    if (auto it = custom.find(id); it != custom.end()) {
      out.push_back(it->second);
    } else {
      std::string_view b = BuiltinNumberFormat(id);
      out.emplace_back(b.empty() ? "General" : b);
    }
  }
  return out;
}

}  // namespace

// Parts are read in dependency order: package relationships, workbook, workbook relationships,
// then the sheets, strings and styles they name. Any error drops the half-filled Impl, so a File
// exists only once all of this has succeeded.
Result<File> File::Open(std::string_view data, const Limits& limits) {
  auto archive = Archive::Open(data, limits);
  if (!archive) return Fail(archive.error());
  Archive& a = **archive;
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;

  // The workbook part, named by the package relationships (xl/workbook.xml when they are absent).
  std::string workbook_part = "xl/workbook.xml";
  auto root_rels = ReadRels(a, "");
  if (!root_rels) return Fail(root_rels.error());
  for (const auto& [id, rel] : *root_rels) {
    // The loop does not stop at a match. If several relationships qualify, the one whose ID sorts
    // last wins, since the map is ordered by ID.
    if (EndsWith(rel.type, "/officeDocument") && !rel.external) workbook_part = rel.target;
  }
  auto wb = a.Read(workbook_part);
  if (!wb) return Fail(wb.error());
  if (!*wb) return FailCoded(kErrNotWorkbook, "xlsx: the archive holds no workbook");
  pugi::xml_document doc;
  if (auto r = ParseXml(doc, **wb, workbook_part); !r) return Fail(r.error());
  pugi::xml_node workbook = Child(doc, "workbook");
  if (!workbook) return FailCoded(kErrNotWorkbook, "xlsx: the archive holds no workbook");
  if (auto pr = Child(workbook, "workbookPr")) {
    std::string_view d = Attr(pr, "date1904").value();
    impl->date1904 = d == "1" || d == "true";
  }

  auto rels = ReadRels(a, workbook_part);
  if (!rels) return Fail(rels.error());
  std::string sst_part, styles_part;
  for (const auto& [id, rel] : *rels) {
    if (rel.external) continue;
    if (EndsWith(rel.type, "/sharedStrings")) sst_part = rel.target;
    if (EndsWith(rel.type, "/styles")) styles_part = rel.target;
  }

  for (pugi::xml_node s = Child(Child(workbook, "sheets"), "sheet"); s; s = NextSibling(s, "sheet")) {
    if (impl->sheet_names.size() >= limits.max_sheets) {
      return FailCoded(kErrTooLarge, fmt::format("xlsx: the workbook has more than {} sheets", limits.max_sheets));
    }
    impl->sheet_names.emplace_back(Attr(s, "name").value());
    std::optional<std::string> xml;
    // This is the prefixed "r:id" attribute, found by its local name; "sheetId" is a different
    // name and does not match.
    auto rel = rels->find(Attr(s, "id").value());
    if (rel == rels->end() || rel->second.external) {
      return FailCoded(kErrMalformed, fmt::format("xlsx: sheet {:?} has no part", impl->sheet_names.back()));
    }
    // Other kinds of sheet keep their name and place in the list, but have no XML and later yield
    // no rows.
    if (EndsWith(rel->second.type, "/worksheet")) {
      auto part = a.Read(rel->second.target);
      if (!part) return Fail(part.error());
      if (!*part) {
        return FailCoded(kErrMalformed, fmt::format("xlsx: sheet {:?}: part {} is missing", impl->sheet_names.back(),
                                                    rel->second.target));
      }
      xml = std::move(**part);
    }
    impl->sheet_xml.push_back(std::move(xml));
  }

  // Both of the remaining parts are optional. If one is named by a relationship but absent from
  // the archive, its table stays empty; a cell that then refers to a shared string fails when it
  // is read.
  if (!sst_part.empty()) {
    auto part = a.Read(sst_part);
    if (!part) return Fail(part.error());
    if (*part) {
      auto sst = ReadSharedStrings(**part, sst_part);
      if (!sst) return Fail(sst.error());
      impl->shared_strings = std::move(*sst);
    }
  }
  if (!styles_part.empty()) {
    auto part = a.Read(styles_part);
    if (!part) return Fail(part.error());
    if (*part) {
      auto styles = ReadStyles(**part, styles_part);
      if (!styles) return Fail(styles.error());
      impl->xf_formats = std::move(*styles);
    }
  }
  return File(std::move(impl));
}

Result<File> File::OpenPath(const std::string& path, const Limits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("xlsx: cannot open {}", path);
  std::string data;
  char buf[65536];
  // The last read usually comes up short and sets the fail bit, yet it still delivered bytes; the
  // gcount test keeps them. The next round reads none and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each chunk, so an oversized file is dropped at most 64 KiB past the limit
    // instead of being loaded whole.
    if (data.size() > limits.max_file_bytes) {
      return FailCoded(kErrTooLarge, fmt::format("xlsx: the file is larger than {}", Mib(limits.max_file_bytes)));
    }
  }
  if (in.bad()) return Failf("xlsx: cannot read {}", path);
  return Open(data, limits);
}

const std::vector<std::string>& File::SheetNames() const { return impl_->sheet_names; }

// ---- row stream --------------------------------------------------------------------------

struct Rows::State {
  std::shared_ptr<const File::Impl> impl;
  // Owns the nodes that `pending` points into, so it has to live as long as the stream.
  pugi::xml_document doc;
  pugi::xml_node pending;     // the next <row> element not yet returned
  size_t pending_number = 0;  // its sheet row number
  size_t cells = 0;           // cells returned so far
  bool done = false;
  std::optional<Error> pending_error;  // found after the current row; reported at the next step

  // Moves `pending` to the row element after `from`, checking its number.
  Result<> Advance(pugi::xml_node next, size_t previous) {
    pending = next;
    if (!pending) return {};
    // from_chars overwrites this default when the attribute is present.
    size_t n = previous + 1;
    if (auto r = Attr(pending, "r")) {
      std::string_view s = r.value();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || p != s.data() + s.size() || n == 0) {
        return FailCoded(kErrMalformed, fmt::format("xlsx: bad row number {:?}", s));
      }
    }
    if (n <= previous) return FailCoded(kErrMalformed, fmt::format("xlsx: row {} out of order", n));
    if (n > impl->limits.max_rows) {
      return FailCoded(kErrTooLarge, fmt::format("xlsx: the sheet has more than {} rows", impl->limits.max_rows));
    }
    pending_number = n;
    return {};
  }

  // Places each cell at its column and fills gaps with empty strings. Cells without text never
  // lengthen the row: with "x" in A and an empty C the row has one entry, and a "y" in D then
  // makes it four.
  Result<RowCells> ReadRow(pugi::xml_node row) {
    RowCells out;
    size_t col = 0;
    // Needed because `col` is 0 both before any cell and after one in column A; without it a first
    // cell in column A would look out of order.
    bool first = true;
    for (pugi::xml_node c = Child(row, "c"); c; c = NextSibling(c, "c")) {
      // A cell without a reference sits right of the previous one: after B (1) it lands in C (2).
      // Only the letters of a reference are used; its row digits are not compared with the row.
      size_t at = first ? 0 : col + 1;
      if (auto r = Attr(c, "r")) {
        std::string_view ref = r.value();
        size_t letters = 0;
        while (letters < ref.size() && ((ref[letters] >= 'A' && ref[letters] <= 'Z') ||
                                        (ref[letters] >= 'a' && ref[letters] <= 'z'))) {
          ++letters;
        }
        auto idx = ColumnIndex(ref.substr(0, letters));
        if (!idx) return FailCoded(kErrMalformed, fmt::format("xlsx: bad cell reference {:?}", ref));
        if (!first && *idx <= col) return FailCoded(kErrMalformed, fmt::format("xlsx: cell {} out of order", ref));
        at = *idx;
      }
      if (at >= impl->limits.max_columns) {
        return FailCoded(kErrTooLarge, fmt::format("xlsx: a row has more than {} columns", impl->limits.max_columns));
      }
      first = false;
      col = at;
      auto text = impl->CellText(c);
      if (!text) return Fail(text.error());
      if (text->empty()) continue;
      if (out.size() <= at) {
        // `cells` does not yet include this row, so the sum is the sheet's total once the row
        // reaches column `at`. Checking before the resize means a single far-right cell cannot
        // allocate past the limit.
        if (cells + at + 1 > impl->limits.max_cells) {
          return FailCoded(kErrTooLarge, fmt::format("xlsx: the sheet has more than {} cells", impl->limits.max_cells));
        }
        out.resize(at + 1);
      }
      out[at] = std::move(*text);
    }
    cells += out.size();
    return out;
  }
};

// These are defined here because State is incomplete in the header, and unique_ptr needs the full
// type to destroy it.
Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::Rows(std::unique_ptr<State> st) : st_(std::move(st)) {}

// Each successful call advances number_ by exactly one, while `pending` waits for its own number.
// With rows 1 and 4 in the file, the second and third calls return empty rows and the fourth reads
// the element. Once it has returned false, it keeps doing so.
bool Rows::Next() {
  if (!st_ || st_->done || err_) return false;
  cells_.clear();
  // This must come before the end test: `pending` was cleared along with storing the error, so the
  // stream would otherwise end as if the sheet were complete.
  if (st_->pending_error) {
    err_ = std::move(st_->pending_error);
    return false;
  }
  if (!st_->pending) {
    st_->done = true;
    return false;
  }
  ++number_;
  if (st_->pending_number > number_) return true;  // a row the sheet leaves out: empty
  auto cells = st_->ReadRow(st_->pending);
  if (!cells) {
    err_ = cells.error();
    return false;
  }
  cells_ = std::move(*cells);
  // Looks ahead one row, so the next call already knows how many empty rows to give out first.
  if (auto r = st_->Advance(NextSibling(st_->pending, "row"), number_); !r) {
    // The current row is good; the error shows on the next step.
    st_->pending = {};
    st_->pending_error = r.error();
  }
  return true;
}

// The name is compared byte for byte, including case. A sheet without XML leaves `pending` null,
// so its stream ends at the first Next.
Result<Rows> File::OpenRows(std::string_view sheet) const {
  auto it = std::find(impl_->sheet_names.begin(), impl_->sheet_names.end(), sheet);
  if (it == impl_->sheet_names.end()) {
    return FailCoded(kErrSheetNotExist, fmt::format("sheet {} does not exist", sheet));
  }
  auto st = std::make_unique<Rows::State>();
  st->impl = impl_;
  const auto& xml = impl_->sheet_xml[static_cast<size_t>(it - impl_->sheet_names.begin())];
  if (xml) {
    if (auto r = ParseXml(st->doc, *xml, fmt::format("sheet {}", sheet)); !r) return Fail(r.error());
    pugi::xml_node data = Child(Child(st->doc, "worksheet"), "sheetData");
    if (auto r = st->Advance(Child(data, "row"), 0); !r) return Fail(r.error());
  }
  return Rows(std::move(st));
}

// Entry i is sheet row i + 1, because gaps are filled with empty rows. If the stream fails
// partway, the rows read so far are dropped and only the error is returned.
Result<std::vector<RowCells>> File::GetRows(std::string_view sheet) const {
  auto rows = OpenRows(sheet);
  if (!rows) return Fail(rows.error());
  std::vector<RowCells> out;
  while (rows->Next()) out.push_back(rows->Columns());
  if (rows->Err()) return Fail(*rows->Err());
  return out;
}

// ---- cell references -----------------------------------------------------------------------

std::optional<size_t> ColumnIndex(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return std::nullopt;
  size_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    // Letters are digits from 1 to 26 with no zero. "AB" gives 1 * 26 + 2 = 28, so index 27; "XFD"
    // gives 16384, the last one allowed. The three-letter cap keeps the sum small.
    n = n * 26 + static_cast<size_t>(c - 'A' + 1);
  }
  if (n > 16384) return std::nullopt;
  return n - 1;
}

std::string ColumnName(size_t index) {
  std::string out;
  size_t n = index + 1;
  while (n > 0) {
    // Taking 1 off before dividing accounts for the missing zero digit. For index 27, n is 28: 27
    // % 26 = 1 gives "B", then n = 27 / 26 = 1 gives "A", which goes in front.
    size_t r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

std::optional<CellRef> ParseCellRef(std::string_view ref) {
  size_t letters = 0;
  while (letters < ref.size() && ((ref[letters] >= 'A' && ref[letters] <= 'Z') || (ref[letters] >= 'a' && ref[letters] <= 'z'))) {
    ++letters;
  }
  auto col = ColumnIndex(ref.substr(0, letters));
  if (!col) return std::nullopt;
  std::string_view digits = ref.substr(letters);
  // A leading zero is refused, so "B03" is not a second spelling of "B3".
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  size_t row = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  if (ec != std::errc() || p != digits.data() + digits.size() || row == 0 || row > 1048576) return std::nullopt;
  return CellRef{row - 1, *col};
}

}  // namespace corvane::xlsx
