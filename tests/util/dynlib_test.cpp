/*
 * Loads shared libraries at run time through the dynlib macros and checks what the loaders return,
 * with zlib as the real library. A list macro pairs a member name with a library symbol, and from
 * it one macro makes the table of functions and another the loader that tries the given sonames in
 * order. The tests call the loaders and look at the bound functions or the error text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>

#include "util/dynlib.h"

using namespace corvane;

namespace {

// Each X takes the name used in the table first and the library's own symbol second.
#define ZLIB_FUNCS(X) X(version, zlibVersion) X(crc, crc32)
CORVANE_DYNLIB_API(Zlib, ZLIB_FUNCS)
CORVANE_DYNLIB_LOADER(LoadZlib, Zlib, ZLIB_FUNCS, "compression", "libcorvane-absent.so.9", "libz.so.1")

#define MISSING_FUNCS(X) X(version, zlibVersion) X(crc, crc32) X(nothing, corvane_no_such_function)
extern "C" int corvane_no_such_function(int);
// The extra function is only declared, to give its entry a type. libz opens, but the lookup of
// that symbol fails.
CORVANE_DYNLIB_API(ZlibPlus, MISSING_FUNCS)
CORVANE_DYNLIB_LOADER(LoadZlibPlus, ZlibPlus, MISSING_FUNCS, "compression", "libz.so.1")

#define NONE_FUNCS(X) X(version, zlibVersion)
CORVANE_DYNLIB_API(Absent, NONE_FUNCS)
CORVANE_DYNLIB_LOADER(LoadAbsent, Absent, NONE_FUNCS, "Redis client", "libcorvane-absent.so.9")

}  // namespace

// The first soname that opens serves; the bound functions are the library's own.
TEST(DynLib, BindsTheFirstLibraryThatOpens) {
  auto z = LoadZlib();
  ASSERT_TRUE(z) << z.error().What();
  // Compares just the leading "1.", as the installed library may be newer than the header.
  EXPECT_EQ(std::string_view((*z)->version()).substr(0, 2), std::string_view(ZLIB_VERSION).substr(0, 2));
  const std::string_view check = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
  EXPECT_EQ((*z)->crc(0, reinterpret_cast<const Bytef*>(check.data()), check.size()), 0xCBF43926u);
  auto again = LoadZlib();
  ASSERT_TRUE(again);
  // A second load returns the same table.
  EXPECT_EQ(*again, *z);
}

// A missing library or function is an error naming what is missing, every time it is asked for.
TEST(DynLib, MissingLibraryOrFunctionIsAnError) {
  struct Case {
    // The loaders return different types, so small lambdas bring both to one.
    Result<std::string> (*load)();
    const char* want;
  };
  const Case cases[] = {
      {[] { auto r = LoadAbsent(); return r ? Result<std::string>("loaded") : Fail(r.error()); },
       "Redis client library not available (libcorvane-absent.so.9"},
      {[] { auto r = LoadZlibPlus(); return r ? Result<std::string>("loaded") : Fail(r.error()); },
       "compression library not available (it has no corvane_no_such_function)"},
  };
  for (const auto& c : cases) {
    // The second round shows that a failure is reported again.
    for (int i = 0; i < 2; ++i) {
      auto r = c.load();
      ASSERT_FALSE(r) << c.want;
      EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    }
  }
}
