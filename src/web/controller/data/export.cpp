// CSV exports of history: report, snapshot and statistic.
#include <optional>

#include "web/controller/apicommon/apicommon.h"
#include "web/controller/data/data.h"

namespace corvane::web::controller::data {

namespace {

// The UTF-8 byte order mark, which lets spreadsheet programs recognise the encoding of non-ASCII
// point names.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kCellTime = "%Y-%m-%d %H:%M:%S";

// A missing value prints as "<nil>", which keeps it distinct from the empty cell of an unknown
// aggregate.
std::string Cell(const std::optional<Value>& v) { return v ? v->ToText() : std::string("<nil>"); }

// The aggregates a report cell may show; any other name gives an empty cell.
std::string ReportCell(const tsdb::DataItem& d, std::string_view agg) {
  if (agg == "first") return Cell(d.First);
  if (agg == "last") return Cell(d.Last);
  if (agg == "max") return Cell(d.Max);
  if (agg == "min") return Cell(d.Min);
  if (agg == "mean") return Cell(d.Mean);
  if (agg == "median") return Cell(d.Median);
  if (agg == "sum") return Cell(d.Sum);
  return {};
}

// The aggregates a statistic cell may show.
std::string StatisticCell(const tsdb::DataItem& d, std::string_view agg) {
  if (agg == "max") return Cell(d.Max);
  if (agg == "min") return Cell(d.Min);
  if (agg == "sum") return Cell(d.Sum);
  if (agg == "mean") return Cell(d.Mean);
  if (agg == "median") return Cell(d.Median);
  return {};
}

std::string PointTitle(const tsdb::Point& p) { return p.Name.empty() ? p.DeviceID + "." + p.PointID : p.Name; }

// The cells one point adds to a row.
void AppendCells(ExportKind kind, const tsdb::QueryRequest& req, size_t point, const tsdb::DataItem& d,
                 std::vector<std::string>& row) {
  // Must push cells in the same order as ExportHeader pushes titles, or values land under the
  // wrong column; change the two together.
  switch (kind) {
    case ExportKind::Report:
      // Report aggregates belong to each point, so a result without a matching requested point
      // adds no cells.
      if (point < req.Points.size()) {
        for (const auto& agg : req.Points[point].Aggregations) row.push_back(ReportCell(d, agg));
      }
      return;
    case ExportKind::Snapshot: row.push_back(Cell(d.Value)); return;
    case ExportKind::Statistic:
      for (const auto& agg : req.Aggregations) row.push_back(StatisticCell(d, agg));
      return;
  }
}

}  // namespace

std::vector<std::string> ExportHeader(ExportKind kind, const tsdb::QueryRequest& req) {
  std::vector<std::string> h{"time"};
  for (const auto& p : req.Points) {
    switch (kind) {
      case ExportKind::Report: {
        std::string title = PointTitle(p);
        // With several aggregates each column needs its name: "Temp" with max and min gives "Temp
        // max" and "Temp min", with max alone just "Temp".
        if (p.Aggregations.size() >= 2) {
          for (const auto& agg : p.Aggregations) h.push_back(title + " " + agg);
        } else {
          h.push_back(std::move(title));
        }
        break;
      }
      case ExportKind::Snapshot: h.push_back(p.DeviceID + "." + p.PointID); break;
      case ExportKind::Statistic:
        for (const auto& agg : req.Aggregations) h.push_back(p.DeviceID + "." + p.PointID + "." + agg);
        break;
    }
  }
  return h;
}

void AppendExportRows(ExportKind kind, const tsdb::QueryRequest& req, const tsdb::QueryResponse& page,
                      std::string& out) {
  if (page.Results.empty()) return;
  const auto& first = page.Results.front().Values;
  // The first result fixes the number of rows and their time column.
  std::vector<std::vector<std::string>> rows(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // Report times are converted to local time; the other kinds print the time in the zone it
    // already carries.
    Time t = kind == ExportKind::Report ? first[i].Time.InLocal() : first[i].Time;
    rows[i].push_back(t.Format(kCellTime));
    AppendCells(kind, req, 0, first[i], rows[i]);
  }
  for (size_t p = 1; p < page.Results.size(); ++p) {
    const auto& values = page.Results[p].Values;
    // Cells are joined by index, not by time stamp, and values past the last row are dropped: 3
    // values in the first result and 5 in the second give 3 rows.
    for (size_t i = 0; i < values.size() && i < rows.size(); ++i) AppendCells(kind, req, p, values[i], rows[i]);
  }
  for (const auto& r : rows) apicommon::AppendCsvRecord(out, r);
}

std::string ExportCsv(ExportKind kind, tsdb::QueryRequest req,
                      const std::function<Result<tsdb::QueryResponse>(const tsdb::QueryRequest&)>& query) {
  std::string out;
  if (kind == ExportKind::Report) out += kBom;
  apicommon::AppendCsvRecord(out, ExportHeader(kind, req));
  if (!query) return out;
  // Overrides the caller's own Limit and Offset, so the export covers the whole range. req is a
  // by-value copy, so the caller's request is untouched.
  req.Limit = kExportPageSize;
  req.Offset = 0;
  for (;;) {
    auto page = query(req);
    if (!page) break;
    AppendExportRows(kind, req, *page, out);
    req.Offset += kExportPageSize;
    // A short page is the last one. 2500 values take offsets 0, 1000 and 2000, the third page
    // holding 500; exactly 2000 values also need a third query, which comes back empty.
    if (page->Results.empty() || page->Results.front().Values.size() < static_cast<size_t>(kExportPageSize)) break;
  }
  return out;
}

}  // namespace corvane::web::controller::data
