/*
 * Follows an ErrorResponse through the forms it takes as an error: plain text, a wrapped Error
 * chain, a failed Result, and back to a record through From. Broken supplies the shared sample
 * with status 200, and identity rests on status and code, never on the message text.
 */
#include <gtest/gtest.h>

#include "errcodes/errcodes.h"

namespace corvane::errcodes {
namespace {

ErrorResponse Broken() {
  // The %d stays unexpanded: the text is expected back as a template, while the row number travels
  // in the arguments.
  return ErrorResponse{200, "import-file-broken", "bad cell (row %d)", Value(ValueMap{{"rowNumber", Value(3L)}})};
}

TEST(ErrorResponse, ErrorText) {
  EXPECT_EQ(Broken().Error(), "bad cell (row %d)");
  // With an empty message the code serves as the text.
  EXPECT_EQ((ErrorResponse{400, "name-exists", "", {}}).Error(), "name-exists");
}

TEST(ErrorResponse, IsComparesStatusAndCodeAlongTheChain) {
  const ErrorResponse r = Broken();
  const Error e = r;
  EXPECT_TRUE(r.Is(e));
  EXPECT_TRUE(r.Is(Error("import channels", e)));  // wrapped
  EXPECT_TRUE(r.Is(Error("outer", Error("inner", e))));
  EXPECT_FALSE(r.Is(ErrorResponse{500, r.ErrorCode, r.ErrorMsg, {}}.ToError()));  // other status
  EXPECT_FALSE(r.Is(ErrorResponse{200, "other-code", r.ErrorMsg, {}}.ToError()));
  EXPECT_FALSE(r.Is(Error(r.ErrorMsg)));  // same text, no code
  EXPECT_TRUE(r.Is(ErrorResponse{200, "import-file-broken", "another message", {}}));
  EXPECT_FALSE(r.Is(ErrorResponse{201, "import-file-broken", r.ErrorMsg, {}}));
}

TEST(ErrorResponse, TravelsAsResultError) {
  auto op = []() -> Result<int> { return Broken().Fail(); };
  auto res = op();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(), "bad cell (row %d)");
  EXPECT_EQ(res.error().Status(), 200);
  EXPECT_EQ(res.error().Code(), "import-file-broken");

  // From has to look past the outer wrapper, which has only text, and recover all four fields.
  const auto back = ErrorResponse::From(Error("while importing", res.error()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Broken());
  EXPECT_EQ(back->ErrorArgs.Find("rowNumber")->AsInt(), 3);

  const ErrorResponse empty_msg{404, "not-found", "", {}};
  const auto back2 = ErrorResponse::From(empty_msg);
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, empty_msg);
  EXPECT_TRUE(back2->ErrorArgs.IsNull());
  EXPECT_EQ(empty_msg.ToError().What(), "not-found");

  // A chain without a code gives no record, rather than a default one.
  EXPECT_FALSE(ErrorResponse::From(Error("plain", Error("cause"))));
}

}  // namespace
}  // namespace corvane::errcodes
