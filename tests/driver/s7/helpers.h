// Points for the S7 collector's unit tests.
#pragma once
#include <memory>
#include <string>

#include "driver/measure_point.h"
#include "driver/s7/point.h"

namespace corvane::driver::s7::testing {

// Turns short definitions into measure points: a test names the fields that matter, and MakePoint
// copies them into a point row that the new MeasurePoint takes over. The address stays plain text
// here; callers parse it themselves where they need a record.
struct PointDef {
  std::string id;
  std::string type = "int";
  std::string vt = "int16";
  std::string addr;
  int64_t interval = 1000;
  std::string access = "rw";
  bool is_array = false;
  bool is_virtual = false;
};

inline std::unique_ptr<MeasurePoint> MakePoint(const PointDef& d, const std::string& device = "dev1") {
  models::DevicePoint row;
  row.DeviceID = device;
  row.PointID = d.id;
  row.Name = d.id;
  row.Type = d.type;
  row.ValueType = d.vt;
  row.Addr = d.addr;
  row.UpdateInterval = d.interval;
  row.AccessMode = d.access;
  row.IsArray = d.is_array;
  row.Virtual = d.is_virtual;
  return std::make_unique<MeasurePoint>(std::move(row));
}

}  // namespace corvane::driver::s7::testing
