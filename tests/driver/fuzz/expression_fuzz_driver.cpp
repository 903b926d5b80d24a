// Runs the fuzz entry over a fixed corpus of malformed inputs and a few thousand generated ones
// (fixed seed), so every test run exercises it without a fuzzing toolchain.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Pushes text through the expression fuzz entry inside an ordinary test run. Both tests build
// strings and hand them to Feed, which calls the entry once per string. Neither looks at a result:
// the run passes when the calls return without a crash, a hang or an escaping exception.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Passes the length along with the pointer, so a zero byte inside s does not shorten the input.
// The bytes belong to s and are valid only during the call.
void Feed(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(ExpressionFuzz, MalformedCorpus) {
  // The long entries near the end go for length and nesting rather than syntax. "1" with 2047
  // copies of "+1" is 1 + 2 * 2047 = 4095 bytes, next to entries of 4096 and 4097 bytes.
  const std::vector<std::string> corpus = {
      "", " ", "(", ")", "()", "(()", "[", "]", "a[", "a[]", "a[0", "a.", ".", "..", "a..b", ".5.", "1.", "1..2",
      "0x", "0xg", "0b2", "0o8", "1e", "1e+", "1e-x", "1e308*1e308", "-9223372036854775808 - 1",
      "9223372036854775807 * 9223372036854775807", "18446744073709551615 * -1", "~18446744073709551615",
      "'", "\"", "`", "'\\", "'\\u12'", "'\\uD800'", "'\\x4'", "\"\\q\"", "'a' + ", "+", "-", "!", "~", "**",
      "a ? ", "a ? b", "a ? b :", ": b", "? :", "f(", "f(,", "f(a,", "f(a b)", "Math.", "Math.ROUND(", "Math[",
      "Math.ROUND()", "Math.ROUND(1,2)", "Math.POW(1)", "GetValue(", "GetValue()", "GetValue(1)", "Diff()",
      "Diff(s)", "Diff('s')", "Diff2('list')", "Integration('map')", "Derivative('b')", "GetValue('a.b.c')",
      "list[3]", "list[-1]", "list[1.5]", "list['x']", "map.k.z", "map['m']['q']", "s[0]", "s.x", "value()",
      "value(1)(2)", "1 << 64", "1 << -1", "a & 1", "b >> 63", "1 / 0", "1 % 0", "b % 0", "0.0 / 0.0",
      "n + 1", "n == n", "list == list", "map != map", "Math == Math", "Diff == Diff", "nil < nil", "flag < 1",
      "a = 1", "a == = b", "a === b", "a !== b", "#", "@", "\x01", "\xff\xfe", "\xc3", "a\x00b", "\r\n\t",
      std::string(4096, '('), std::string(4097, '1'), Repeat("-", 5000) + "1", Repeat("!", 5000) + "flag",
      Repeat("(", 127) + "1" + Repeat(")", 127), Repeat("a.", 2000) + "b", Repeat("f(", 2000),
      Repeat("list[", 2000), Repeat("flag ? ", 2000) + "1", "1" + Repeat("+1", 2047), "1" + Repeat("+1", 127),
      "s" + Repeat(" + s", 1000), Repeat("Math.ROUND(", 60) + "1" + Repeat(")", 60),
  };
  for (const auto& s : corpus) Feed(s);
}

TEST(ExpressionFuzz, GeneratedInputs) {
  // The raw generator output is used with % and &, not through a standard distribution, whose
  // results may differ between libraries. A failing input therefore comes back on the next run.
  std::mt19937_64 rng(20240116);
  // Random bytes.
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 64, so the empty input is drawn too.
    std::string s(rng() % 65, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    Feed(s);
  }
  // Token soup: mostly grammatical pieces in random order.
  static const char* const kTokens[] = {
      "value", "a", "b", "s", "flag", "list", "map", "n", "Math", ".", "ROUND", "SQRT", "POW", "MAX", "PI",
      "GetValue", "Diff", "Diff2", "Integration", "Derivative", "('a')", "('value')", "('s')", "(", ")", "[",
      "]", ",", "?", ":", "+", "-", "*", "/", "%", "**", "<<", ">>", "&", "|", "^", "~", "!", "&&", "||", "==",
      "!=", "<", "<=", ">", ">=", "0", "1", "-1", "63", "64", "2.5", "1e308", "0x7fffffffffffffff",
      "18446744073709551615", "'txt'", "\"q\\n\"", "`raw`", "nil", "true", "false", " ",
  };
  // Counted from the table, so tokens can be added freely, though that changes which inputs the
  // seed yields.
  const size_t n = sizeof kTokens / sizeof kTokens[0];
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    // Between 0 and 23 tokens are joined without a separator, so "1" followed by "64" becomes the
    // number 164 unless " " is drawn between them.
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) s += kTokens[rng() % n];
    Feed(s);
  }
}
