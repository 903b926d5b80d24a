// The point workbook operations of the point service, as the controller calls them.
#pragma once
#include "web/controller/point/point.h"

namespace corvane::web::controller::point {

PointWorkbooks DefaultWorkbooks();

}  // namespace corvane::web::controller::point
