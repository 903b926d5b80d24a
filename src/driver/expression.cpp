/*
 * Compiles expression text into a tree and evaluates it against named parameters. Lex cuts the
 * source into tokens, Parser appends nodes to a Program with children before their parents, and
 * ExprEvaluator walks the tree from the root. Nodes refer to each other, to strings and to
 * argument slots by index. Evaluation only reads the Program; the typed Eval functions then
 * convert the one result to what the caller wants. Text literals and borrowed values are views, so
 * the Program and the environment's values must outlive results that refer to them.
 */
#include "driver/expression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

namespace corvane::driver {

// ---------------------------------------------------------------------------------------------
// Operands

ExprValue ExprValue::TextOwned(std::string s) {
  ExprValue v;
  v.type_ = Type::Text;
  v.owns_text_ = true;
  v.owned_ = std::move(s);
  return v;
}

// Numbers and bools are copied, but strings, lists, maps and other kinds are only pointed at, so
// val must outlive the operand.
ExprValue ExprValue::Ref(const Value& val) {
  switch (val.kind()) {
    case Kind::Null: return Null();
    case Kind::Bool: return Bool(val.AsBool());
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: return Int(val.AsInt());
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: return Uint(val.AsUint());
    case Kind::Float32: case Kind::Float64: return Float(val.AsDouble());
    case Kind::String: return TextView(val.AsString());
    default: {
      ExprValue v;
      v.type_ = Type::Any;
      v.any_ = &val;
      return v;
    }
  }
}

// For a value that nobody else keeps. Strings move to an owned text, and composite values go into
// a shared holder that copies of the operand keep alive.
ExprValue ExprValue::Owned(Value val) {
  if (val.IsString()) return TextOwned(val.AsString());
  // Relies on the order of Kind: everything up to Float64 must be a type Ref copies, since a
  // pointer to val would dangle once this call returns.
  if (val.kind() <= Kind::Float64) return Ref(val);  // scalars are copied
  auto keep = std::make_shared<const Value>(std::move(val));
  ExprValue v;
  v.type_ = Type::Any;
  // any_ is the raw pointer used for reading and keep_ is the owner; the heap object stays where
  // it is when the operand is copied or moved.
  v.any_ = keep.get();
  v.keep_ = std::move(keep);
  return v;
}

// Gives 0 for anything that is not a number, so callers test IsNumber first. Integers beyond 2^53
// may be rounded.
double ExprValue::ToDouble() const {
  switch (type_) {
    case Type::Int: return static_cast<double>(i_);
    case Type::Uint: return static_cast<double>(u_);
    case Type::Float: return d_;
    default: return 0;
  }
}

// Used in error messages; a composite value reports the name of its own kind.
std::string_view ExprValue::KindName() const {
  switch (type_) {
    case Type::Null: return "<nil>";
    case Type::Bool: return "bool";
    case Type::Int: return "int64";
    case Type::Uint: return "uint64";
    case Type::Float: return "float64";
    case Type::Text: return "string";
    case Type::Any: return any_->KindName();
    case Type::Func: return "func";
    case Type::Table: return "map[string]interface {}";
  }
  return "?";
}

// Copies borrowed text and values, so the result no longer depends on the operand. Functions and
// function tables have no Value form.
Result<Value> ExprValue::ToValue() const {
  switch (type_) {
    case Type::Null: return Value();
    case Type::Bool: return Value(b_);
    case Type::Int: return Value(i_);
    case Type::Uint: return Value(u_);
    case Type::Float: return Value(d_);
    case Type::Text: return Value(std::string(AsText()));
    case Type::Any: return *any_;
    case Type::Func: return Fail("expression result is a function");
    case Type::Table: return Fail("expression result is a function table");
  }
  return Value();
}

// Knows exactly one name; any other makes the evaluator report an unknown parameter.
bool SingleEnv::Lookup(std::string_view name, ExprValue& out) const {
  if (name != name_) return false;
  out = value_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Compiled form

namespace {

enum class Op : uint8_t {
  Lit, Name, Member, Index, Call,
  Neg, Pos, Not, BitNot,
  Add, Sub, Mul, Div, Mod, Pow, Shl, Shr, BitAnd, BitOr, BitXor,
  Eq, Ne, Lt, Le, Gt, Ge, And, Or, Cond,
};

std::string_view OpText(Op op) {
  switch (op) {
    case Op::Neg: case Op::Sub: return "-";
    case Op::Pos: case Op::Add: return "+";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::And: return "&&";
    case Op::Or: return "||";
    default: return "?";
  }
}

// One tree node. Children are indexes, not pointers, because the node vector reallocates while the
// parser appends to it.
struct Node {
  Op op = Op::Lit;
  int32_t a = -1, b = -1, c = -1;  // operands; for Call: b = first argument slot, c = count
  int32_t str = -1;                // name or text literal
  ExprValue lit;                   // literal value (Lit)
};

}  // namespace

// strings holds names and decoded literals, and args holds the node indexes of call arguments. A
// Call node names a run of args: first slot in b, length in c.
struct Expression::Program {
  std::string source;
  std::vector<Node> nodes;
  std::vector<std::string> strings;
  std::vector<int32_t> args;
  int32_t root = -1;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok : uint8_t { End, Int, Float, Text, Name, Punct };

// text is a view into the source, so tokens are usable only while the source text exists.
struct Token {
  Tok kind = Tok::End;
  size_t pos = 0;  // byte offset
  std::string_view text;  // source text of the token (for Punct: the operator)
  uint64_t ival = 0;
  double fval = 0;
  std::string sval;  // decoded text literal
};

// Bytes from 0x80 up count as letters, so names in UTF-8 pass through whole without being decoded.
bool IsNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps control and non-ASCII bytes out of error messages: a newline becomes \x0a.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Takes a zero-based byte offset and reports it counted from one.
std::unexpected<Error> SyntaxError(size_t pos, std::string_view msg) {
  return Failf("parse error at position {}: {}", pos + 1, msg);
}

// Three bytes are enough, because the only caller passes four hex digits, at most 0xFFFF. For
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

// The list ends with an End token, which the parser depends on to stop without a bounds check.
Result<std::vector<Token>> Lex(std::string_view src) {
  std::vector<Token> toks;
  size_t i = 0;
  const size_t n = src.size();
  while (true) {
    while (i < n && (src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r')) ++i;
    Token t;
    t.pos = i;
    if (i >= n) {
      toks.push_back(std::move(t));
      return toks;
    }
    char c = src[i];
    auto uc = static_cast<unsigned char>(c);
    // A dot starts a number only when a digit follows, so ".5" is a number, and "a.5" gives a name
    // and a number, not a member access.
    if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && src[i + 1] >= '0' && src[i + 1] <= '9')) {
      size_t start = i;
      int base = 0;
      if (c == '0' && i + 1 < n) {
        char p = src[i + 1];
        if (p == 'x' || p == 'X') base = 16;
        else if (p == 'o' || p == 'O') base = 8;
        else if (p == 'b' || p == 'B') base = 2;
      }
      if (base) {
        i += 2;
        size_t ds = i;
        uint64_t v = 0;
        bool overflow = false;
        while (i < n) {
          int d = HexDigit(src[i]);
          if (d < 0 || d >= base) break;
          // Tests before multiplying, as the product would wrap. In base 16 with digit F the
          // largest v allowed is 0x0FFFFFFFFFFFFFFF, which gives exactly the uint64 maximum.
          if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
          v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
          ++i;
        }
        // A bare prefix such as "0x" has no digits.
        if (i == ds) return SyntaxError(start, "invalid number");
        if (overflow) return SyntaxError(start, "integer literal out of range");
        t.kind = Tok::Int;
        t.ival = v;
      } else {
        bool is_float = false;
        while (i < n && src[i] >= '0' && src[i] <= '9') ++i;
        // A dot without a digit after it is left alone and becomes its own token.
        if (i < n && src[i] == '.' && i + 1 < n && src[i + 1] >= '0' && src[i + 1] <= '9') {
          is_float = true;
          ++i;
          while (i < n && src[i] >= '0' && src[i] <= '9') ++i;
        }
        // Once an e follows the digits, an exponent must be complete: "1e" and "1e+" are errors.
        if (i < n && (src[i] == 'e' || src[i] == 'E')) {
          size_t j = i + 1;
          if (j < n && (src[j] == '+' || src[j] == '-')) ++j;
          if (j < n && src[j] >= '0' && src[j] <= '9') {
            is_float = true;
            i = j;
            while (i < n && src[i] >= '0' && src[i] <= '9') ++i;
          } else {
            return SyntaxError(start, "invalid number");
          }
        }
        const char* b = src.data() + start;
        const char* e = src.data() + i;
        if (is_float) {
          auto r = std::from_chars(b, e, t.fval);
          if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow has no double.
            bool tiny = false;
            // The sign of the exponent tells the two range errors apart: "1e-400" reads as 0,
            // while "1e400" is refused.
            for (const char* p = b; p < e; ++p) {
              if (*p == 'e' || *p == 'E') tiny = p[1] == '-';
            }
            if (!tiny) return SyntaxError(start, "number out of range");
            t.fval = 0;
          } else if (r.ec != std::errc() || r.ptr != e) {
            return SyntaxError(start, "invalid number");
          }
          t.kind = Tok::Float;
        } else {
          // Leading zeros do not mean octal: "010" is 10.
          auto r = std::from_chars(b, e, t.ival);
          if (r.ec == std::errc::result_out_of_range) return SyntaxError(start, "integer literal out of range");
          if (r.ec != std::errc() || r.ptr != e) return SyntaxError(start, "invalid number");
          t.kind = Tok::Int;
        }
      }
      // Rejects digits that run into a name or a digit outside the base, such as "12ab" or "0b12",
      // which would otherwise split into two tokens.
      if (i < n && IsNameChar(static_cast<unsigned char>(src[i]))) return SyntaxError(start, "invalid number");
      t.text = src.substr(start, i - start);
    } else if (c == '"' || c == '\'') {
      size_t start = i++;
      std::string s;
      bool closed = false;
      while (i < n) {
        char ch = src[i++];
        // Only the quote that opened the text closes it, so the other kind may appear inside
        // unescaped.
        if (ch == c) {
          closed = true;
          break;
        }
        if (ch != '\\') {
          s += ch;
          continue;
        }
        // A backslash as the last character leaves closed false and is reported as unterminated
        // text.
        if (i >= n) break;
        char esc = src[i++];
        switch (esc) {
          case '"': s += '"'; break;
          case '\'': s += '\''; break;
          case '\\': s += '\\'; break;
          case 'n': s += '\n'; break;
          case 'r': s += '\r'; break;
          case 't': s += '\t'; break;
          case '0': s += '\0'; break;
          case 'x': {
            // i already stands behind the escape letter, so i - 2 is the position of the
            // backslash.
            if (i + 2 > n || HexDigit(src[i]) < 0 || HexDigit(src[i + 1]) < 0) return SyntaxError(i - 2, "invalid escape");
            s += static_cast<char>(HexDigit(src[i]) * 16 + HexDigit(src[i + 1]));
            i += 2;
            break;
          }
          case 'u': {
            uint32_t cp = 0;
            if (i + 4 > n) return SyntaxError(i - 2, "invalid escape");
            for (int k = 0; k < 4; ++k) {
              int d = HexDigit(src[i + static_cast<size_t>(k)]);
              if (d < 0) return SyntaxError(i - 2, "invalid escape");
              cp = cp * 16 + static_cast<uint32_t>(d);
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) return SyntaxError(i - 2, "invalid escape");
            i += 4;
            AppendUtf8(s, cp);
            break;
          }
          default: return SyntaxError(i - 2, "invalid escape");
        }
      }
      if (!closed) return SyntaxError(start, "unterminated text");
      t.kind = Tok::Text;
      t.sval = std::move(s);
      t.text = src.substr(start, i - start);
    } else if (c == '`') {
      // Backquoted text is taken as it stands: backslashes and line breaks are kept, and a
      // backquote cannot occur inside.
      size_t start = i++;
      size_t end = src.find('`', i);
      if (end == std::string_view::npos) return SyntaxError(start, "unterminated text");
      t.kind = Tok::Text;
      t.sval = std::string(src.substr(i, end - i));
      i = end + 1;
      t.text = src.substr(start, i - start);
    } else if (IsNameStart(uc)) {
      size_t start = i;
      while (i < n && IsNameChar(static_cast<unsigned char>(src[i]))) ++i;
      t.kind = Tok::Name;
      t.text = src.substr(start, i - start);
    } else {
      // Two-character operators are tried first, otherwise "<=" would split after "<". A single
      // "=" is in neither list, so "a = b" is an error.
      static constexpr std::string_view kTwo[] = {"**", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||"};
      static constexpr std::string_view kOne = "+-*/%()[].,?:!~&|^<>";
      t.kind = Tok::Punct;
      std::string_view two = src.substr(i, 2);
      bool found = false;
      for (auto op : kTwo) {
        if (two == op) {
          t.text = src.substr(i, 2);
          i += 2;
          found = true;
          break;
        }
      }
      if (!found) {
        if (kOne.find(c) == std::string_view::npos) {
          return SyntaxError(i, fmt::format("unexpected character '{}'", Printable(src.substr(i, 1))));
        }
        t.text = src.substr(i, 1);
        ++i;
      }
    }
    toks.push_back(std::move(t));
  }
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // The token list is not const because Primary moves decoded literals out of it.
  Parser(Expression::Program& p, std::vector<Token>& toks) : p_(p), toks_(toks) {}

  // Everything must be consumed: in "1 2" the second number is left over and reported.
  Result<int32_t> ParseAll() {
    auto r = Ternary();
    if (!r) return r;
    if (Cur().kind != Tok::End) return Unexpected();
    return r;
  }

 private:
  // k_ cannot pass the End token, because it moves only after a token of another kind has been
  // matched.
  const Token& Cur() const { return toks_[k_]; }
  bool IsPunct(std::string_view s) const { return Cur().kind == Tok::Punct && Cur().text == s; }

  std::unexpected<Error> Unexpected() const {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::End: return SyntaxError(t.pos, "unexpected end of expression");
      case Tok::Name: return SyntaxError(t.pos, fmt::format("unexpected name {}", Printable(t.text)));
      case Tok::Int: case Tok::Float: return SyntaxError(t.pos, fmt::format("unexpected number {}", t.text));
      case Tok::Text: return SyntaxError(t.pos, "unexpected text");
      case Tok::Punct: return SyntaxError(t.pos, fmt::format("unexpected '{}'", t.text));
    }
    return SyntaxError(t.pos, "unexpected token");
  }

  // Enters one level of nesting.
  Result<void> Enter() {
    // Bounds the parser's own recursion. Callers lower depth_ again when the level is done; error
    // returns may leave it raised, since the first error ends the parse.
    if (++depth_ > Expression::kMaxDepth) return SyntaxError(Cur().pos, "expression too deeply nested");
    return {};
  }

  // Appends a node whose children already exist and limits the tree height, which is the recursion
  // depth of evaluation. Enter alone does not do that: a long chain "1+1+1" is parsed in a loop,
  // yet each operator adds a level. In "1+2+3" the literals have height 1, "1+2" has 2 and the
  // whole has 3.
  Result<int32_t> Add(Node n) {
    if (p_.nodes.size() >= Expression::kMaxNodes) return SyntaxError(Cur().pos, "expression too long");
    int d = 1;
    for (int32_t ch : {n.a, n.b, n.c}) {
      // For a Call, b and c are a slot and a count, not nodes, so its height is worked out
      // separately below.
      if (ch >= 0 && n.op != Op::Call) d = std::max(d, depths_[static_cast<size_t>(ch)] + 1);
    }
    if (n.op == Op::Call) {
      d = depths_[static_cast<size_t>(n.a)] + 1;
      // An argument is reached through its slot in args, which is why Postfix fills the slots
      // before calling Add.
      for (int32_t k = 0; k < n.c; ++k) d = std::max(d, depths_[static_cast<size_t>(p_.args[static_cast<size_t>(n.b + k)])] + 1);
    }
    if (d > Expression::kMaxDepth) return SyntaxError(Cur().pos, "expression too deeply nested");
    p_.nodes.push_back(std::move(n));
    depths_.push_back(d);
    return static_cast<int32_t>(p_.nodes.size() - 1);
  }

  // Does not look for duplicates: every use of a name gets its own entry.
  int32_t Str(std::string s) {
    p_.strings.push_back(std::move(s));
    return static_cast<int32_t>(p_.strings.size() - 1);
  }

  Result<int32_t> Binary(Op op, int32_t a, int32_t b) {
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    return Add(std::move(n));
  }

  // Grammar entry for a full expression, also used inside brackets, parentheses and arguments. The
  // last branch recurses, so "a ? b : c ? d : e" groups as "a ? b : (c ? d : e)".
  Result<int32_t> Ternary() {
    if (auto e = Enter(); !e) return std::unexpected(e.error());
    auto cond = Or();
    if (!cond) return cond;
    if (IsPunct("?")) {
      ++k_;
      auto yes = Ternary();
      if (!yes) return yes;
      if (!IsPunct(":")) return Unexpected();
      ++k_;
      auto no = Ternary();
      if (!no) return no;
      Node n;
      n.op = Op::Cond;
      n.a = *cond;
      n.b = *yes;
      n.c = *no;
      --depth_;
      return Add(std::move(n));
    }
    --depth_;
    return cond;
  }

  // Parses one left-associative precedence level. next parses the tighter operands, and each
  // operator found folds the tree so far into a new left operand: "10 - 4 - 3" becomes (10 - 4) -
  // 3, which is 3.
  template <typename Next>
  Result<int32_t> Level(Next next, std::initializer_list<std::pair<std::string_view, Op>> ops) {
    auto left = (this->*next)();
    if (!left) return left;
    while (Cur().kind == Tok::Punct) {
      const std::pair<std::string_view, Op>* hit = nullptr;
      for (const auto& o : ops) {
        if (Cur().text == o.first) hit = &o;
      }
      // The operator belongs to a looser level or closes a group, so the caller deals with it.
      if (!hit) break;
      ++k_;
      auto right = (this->*next)();
      if (!right) return right;
      left = Binary(hit->second, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  // The loosest binary level; each function below names the next tighter one, down to Unary.
  Result<int32_t> Or() { return Level(&Parser::And, {{"||", Op::Or}}); }
  Result<int32_t> And() { return Level(&Parser::Comparison, {{"&&", Op::And}}); }
  Result<int32_t> Comparison() {
    // All six share one level. "1 < 2 < 3" parses as (1 < 2) < 3 and then fails in evaluation,
    // because a bool has no order.
    return Level(&Parser::Additive, {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}});
  }
  Result<int32_t> Additive() {
    // The operators "|" and "^" bind like "+", tighter than comparisons: "6 | 1 + 2" is (6 | 1) +
    // 2, which is 9.
    return Level(&Parser::Multiplicative, {{"+", Op::Add}, {"-", Op::Sub}, {"|", Op::BitOr}, {"^", Op::BitXor}});
  }
  Result<int32_t> Multiplicative() {
    // Shifts and "&" bind like "*": "1 + 2 << 3" is 1 + 16, and "a & b == c" compares the result
    // of "a & b", unlike in C.
    return Level(&Parser::Unary, {{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}, {"<<", Op::Shl}, {">>", Op::Shr}, {"&", Op::BitAnd}});
  }

  // Signs bind looser than "**", since the operand comes back through Power: "-2 ** 2" is -4.
  Result<int32_t> Unary() {
    Op op;
    if (IsPunct("-")) op = Op::Neg;
    else if (IsPunct("+")) op = Op::Pos;
    else if (IsPunct("!")) op = Op::Not;
    else if (IsPunct("~")) op = Op::BitNot;
    else return Power();
    ++k_;
    // Each prefix operator recurses, so a run such as "----x" has to count as nesting.
    if (auto e = Enter(); !e) return std::unexpected(e.error());
    auto operand = Unary();
    --depth_;
    if (!operand) return operand;
    Node n;
    n.op = op;
    n.a = *operand;
    return Add(std::move(n));
  }

  Result<int32_t> Power() {
    auto base = Postfix();
    if (!base) return base;
    if (!IsPunct("**")) return base;
    ++k_;
    if (auto e = Enter(); !e) return std::unexpected(e.error());
    // Reading the exponent with Unary allows "2 ** -1" and makes the operator right-associative:
    // "2 ** 3 ** 2" is 2 ** 9, or 512.
    auto exp = Unary();
    --depth_;
    if (!exp) return exp;
    return Binary(Op::Pow, *base, *exp);
  }

  // Applies member, index and call suffixes from left to right, each wrapping the node built so
  // far, so "a.b[0](x)" calls the element.
  Result<int32_t> Postfix() {
    auto obj = Primary();
    if (!obj) return obj;
    while (true) {
      if (IsPunct(".")) {
        ++k_;
        // Any name is accepted after the dot, even true or nil, because those words are special
        // only in Primary.
        if (Cur().kind != Tok::Name) return Unexpected();
        Node n;
        n.op = Op::Member;
        n.a = *obj;
        n.str = Str(std::string(Cur().text));
        ++k_;
        obj = Add(std::move(n));
      } else if (IsPunct("[")) {
        ++k_;
        auto idx = Ternary();
        if (!idx) return idx;
        if (!IsPunct("]")) return Unexpected();
        ++k_;
        obj = Binary(Op::Index, *obj, *idx);
      } else if (IsPunct("(")) {
        ++k_;
        std::vector<int32_t> args;
        if (!IsPunct(")")) {
          while (true) {
            // The evaluator puts arguments into an array of kMaxArgs entries, so this limit is
            // also its bound.
            if (args.size() >= Expression::kMaxArgs) return SyntaxError(Cur().pos, "too many arguments");
            // A trailing comma is an error, because an argument has to follow each comma.
            auto arg = Ternary();
            if (!arg) return arg;
            args.push_back(*arg);
            if (IsPunct(",")) {
              ++k_;
              continue;
            }
            break;
          }
        }
        if (!IsPunct(")")) return Unexpected();
        ++k_;
        Node n;
        n.op = Op::Call;
        n.a = *obj;
        // Arguments are gathered locally and appended in one run. Nested calls add their own slots
        // while being parsed: in "f(1, g(2))" the slot of g comes first, and those of f still lie
        // next to each other.
        n.b = static_cast<int32_t>(p_.args.size());
        n.c = static_cast<int32_t>(args.size());
        p_.args.insert(p_.args.end(), args.begin(), args.end());
        obj = Add(std::move(n));
      } else {
        return obj;
      }
      // Must be checked before the next turn, which dereferences obj.
      if (!obj) return obj;
    }
  }

  // Parses a literal, a name or a group in parentheses. A group yields its inner node, so
  // parentheses cost nesting while parsing but no node.
  Result<int32_t> Primary() {
    Token& t = toks_[k_];
    Node n;
    switch (t.kind) {
      case Tok::Int:
        // Literals above the int64 maximum become Uint. That is how "-9223372036854775808" works:
        // the minus is applied to a Uint and the result fits Int again.
        n.lit = t.ival <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                    ? ExprValue::Int(static_cast<int64_t>(t.ival))
                    : ExprValue::Uint(t.ival);
        ++k_;
        return Add(std::move(n));
      case Tok::Float:
        n.lit = ExprValue::Float(t.fval);
        ++k_;
        return Add(std::move(n));
      case Tok::Text:
        n.str = Str(std::move(t.sval));  // the literal's view is made once parsing is done
        n.lit = ExprValue::TextView({});
        ++k_;
        return Add(std::move(n));
      case Tok::Name:
        // These words are settled before any lookup, so an environment cannot supply a parameter
        // with one of these names.
        if (t.text == "true" || t.text == "false") {
          n.lit = ExprValue::Bool(t.text == "true");
        } else if (t.text == "nil" || t.text == "null") {
          n.lit = ExprValue::Null();
        } else {
          n.op = Op::Name;
          n.str = Str(std::string(t.text));
        }
        ++k_;
        return Add(std::move(n));
      case Tok::Punct:
        if (t.text == "(") {
          ++k_;
          auto inner = Ternary();
          if (!inner) return inner;
          if (!IsPunct(")")) return Unexpected();
          ++k_;
          return inner;
        }
        return Unexpected();
      case Tok::End: return Unexpected();
    }
    return Unexpected();
  }

  Expression::Program& p_;
  std::vector<Token>& toks_;
  size_t k_ = 0;
  // Levels of grammar calls now open; it goes back down, unlike the stored heights in depths_.
  int depth_ = 0;
  // Height of the subtree under each node, with the same indexes as p_.nodes.
  std::vector<int> depths_;
};

}  // namespace

// The size limit is applied before any work is done. Tokens view the caller's source, which only
// has to last for this call, as the Program keeps its own copies.
Result<Expression> Expression::Compile(std::string_view source) {
  if (source.size() > kMaxSource) return Failf("parse error: expression longer than {} bytes", kMaxSource);
  auto toks = Lex(source);
  if (!toks) return Fail(toks.error());
  auto prog = std::make_shared<Program>();
  prog->source = std::string(source);
  Parser parser(*prog, *toks);
  auto root = parser.ParseAll();
  if (!root) return Fail(root.error());
  prog->root = *root;
  // Views can be made only now: growing the vector moves its strings, and the bytes of a short
  // string move with it. Only text literals are Lit nodes with a string index.
  for (auto& n : prog->nodes) {
    if (n.op == Op::Lit && n.str >= 0) n.lit = ExprValue::TextView(prog->strings[static_cast<size_t>(n.str)]);
  }
  return Expression(std::move(prog));
}

const std::string& Expression::Source() const { return prog_->source; }

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

// Both limits are exact as doubles, while the largest int64 and uint64 are not and would round up
// to them. Range tests therefore use ">=" against these limits.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
using i128 = __int128;

// Exact three-way comparison of two numbers; unordered when a NaN takes part.
std::partial_ordering CmpIntDouble(int64_t i, double d) {
  // Converting i to double instead would lose digits: 9007199254740993 would compare equal to
  // 9007199254740992.0.
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo63) return std::partial_ordering::less;
  if (d < -kTwo63) return std::partial_ordering::greater;
  // The range tests above make the cast defined. Whole parts are compared first and the fraction
  // decides a tie: 3 is less than 3.5, and -3 is greater than -3.5.
  double t = std::trunc(d);
  auto ti = static_cast<int64_t>(t);
  if (i != ti) return i < ti ? std::partial_ordering::less : std::partial_ordering::greater;
  if (d > t) return std::partial_ordering::less;
  if (d < t) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::partial_ordering CmpUintDouble(uint64_t u, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= kTwo64) return std::partial_ordering::less;
  // With negatives gone, truncation can only round down, so the tie below needs one test.
  if (d < 0) return std::partial_ordering::greater;
  double t = std::trunc(d);
  auto tu = static_cast<uint64_t>(t);
  if (u != tu) return u < tu ? std::partial_ordering::less : std::partial_ordering::greater;
  if (d > t) return std::partial_ordering::less;
  return std::partial_ordering::equivalent;
}

// Turns an answer for (b, a) into one for (a, b); equal and unordered read the same both ways.
std::partial_ordering Reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

// Both operands must be numbers. Integers of different sign types meet in 128 bits, so -1 is less
// than 18446744073709551615 and does not wrap to it.
std::partial_ordering CmpNum(const ExprValue& a, const ExprValue& b) {
  using T = ExprValue::Type;
  if (a.type() == T::Float && b.type() == T::Float) return a.AsFloat() <=> b.AsFloat();
  if (a.type() == T::Float) return Reverse(b.type() == T::Int ? CmpIntDouble(b.AsInt(), a.AsFloat()) : CmpUintDouble(b.AsUint(), a.AsFloat()));
  if (b.type() == T::Float) return a.type() == T::Int ? CmpIntDouble(a.AsInt(), b.AsFloat()) : CmpUintDouble(a.AsUint(), b.AsFloat());
  i128 x = a.type() == T::Int ? i128{a.AsInt()} : i128{a.AsUint()};
  i128 y = b.type() == T::Int ? i128{b.AsInt()} : i128{b.AsUint()};
  return x <=> y;
}

i128 ToI128(const ExprValue& v) { return v.type() == ExprValue::Type::Int ? i128{v.AsInt()} : i128{v.AsUint()}; }

// Picks the first type that holds the result: Int, then Uint, then Float. 9223372036854775807 + 1
// becomes a Uint, and 18446744073709551615 + 1 becomes an approximate Float.
ExprValue FromI128(i128 r) {
  if (r >= std::numeric_limits<int64_t>::min() && r <= std::numeric_limits<int64_t>::max()) return ExprValue::Int(static_cast<int64_t>(r));
  if (r >= 0 && r <= static_cast<i128>(std::numeric_limits<uint64_t>::max())) return ExprValue::Uint(static_cast<uint64_t>(r));
  return ExprValue::Float(static_cast<double>(r));
}

// Integer view of an operand for bit operators: integers, and doubles with an integral value.
bool IntBits(const ExprValue& v, uint64_t& bits, bool& is_unsigned) {
  switch (v.type()) {
    case ExprValue::Type::Int: bits = static_cast<uint64_t>(v.AsInt()); is_unsigned = false; return true;
    case ExprValue::Type::Uint: bits = v.AsUint(); is_unsigned = true; return true;
    case ExprValue::Type::Float: {
      double d = v.AsFloat();
      // 3.0 is accepted as 3 and 3.5 is refused; the range test also keeps the cast below defined.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwo63 || d >= kTwo63) return false;
      bits = static_cast<uint64_t>(static_cast<int64_t>(d));
      is_unsigned = false;
      return true;
    }
    default: return false;
  }
}

// Default text form of a scalar operand; false for other kinds.
bool TextForm(const ExprValue& v, std::string& out) {
  // Appends to out instead of replacing it, so BinaryOp can join two operands in one string. Null
  // and composite values have no text form.
  switch (v.type()) {
    case ExprValue::Type::Text: out.append(v.AsText()); return true;
    case ExprValue::Type::Bool: out.append(v.AsBool() ? "true" : "false"); return true;
    case ExprValue::Type::Int: out.append(std::to_string(v.AsInt())); return true;
    case ExprValue::Type::Uint: out.append(std::to_string(v.AsUint())); return true;
    case ExprValue::Type::Float: out.append(Value(v.AsFloat()).ToText()); return true;
    default: return false;
  }
}

}  // namespace

// Walks one Program for one evaluation. Functions return false after filling err, and callers pass
// the false up at once; out has no meaning then. Program and environment are held by reference and
// must outlive the evaluator.
class ExprEvaluator {
 public:
  ExprEvaluator(const Expression::Program& p, const ExprEnv& env) : p_(p), env_(env) {}

  // Calls itself for child nodes; Parser::Add has limited how deep that can go.
  bool Eval(int32_t idx, ExprValue& out) {
    const Node& n = p_.nodes[static_cast<size_t>(idx)];
    switch (n.op) {
      case Op::Lit: out = n.lit; return true;
      case Op::Name: {
        const std::string& name = p_.strings[static_cast<size_t>(n.str)];
        if (!env_.Lookup(name, out)) return Err(fmt::format("unknown parameter {}", name));
        return true;
      }
      case Op::Member: {
        ExprValue obj;
        if (!Eval(n.a, obj)) return false;
        return MemberOf(obj, p_.strings[static_cast<size_t>(n.str)], out);
      }
      case Op::Index: return Index(n, out);
      case Op::Call: return Call(n, out);
      case Op::Neg: case Op::Pos: case Op::Not: case Op::BitNot: {
        ExprValue v;
        if (!Eval(n.a, v)) return false;
        return UnaryOp(n.op, v, out);
      }
      case Op::And: case Op::Or: {
        ExprValue l;
        if (!Eval(n.a, l)) return false;
        if (l.type() != ExprValue::Type::Bool) return Err(fmt::format("invalid operation: {} {} ...", l.KindName(), OpText(n.op)));
        // True when the left side decides alone: false for "&&", true for "||". The right side is
        // then not evaluated, so its errors do not appear and its type is not checked.
        if ((n.op == Op::And) != l.AsBool()) {
          out = l;
          return true;
        }
        ExprValue r;
        if (!Eval(n.b, r)) return false;
        if (r.type() != ExprValue::Type::Bool) return Err(fmt::format("invalid operation: bool {} {}", OpText(n.op), r.KindName()));
        out = r;
        return true;
      }
      case Op::Cond: {
        ExprValue c;
        if (!Eval(n.a, c)) return false;
        if (c.type() != ExprValue::Type::Bool) return Err(fmt::format("condition must be bool, got {}", c.KindName()));
        // Only the chosen branch runs, so "x != 0 ? 10 / x : 0" does not divide when x is 0.
        return Eval(c.AsBool() ? n.b : n.c, out);
      }
      default: {
        ExprValue l, r;
        // The left operand goes first, so its error wins when both would fail.
        if (!Eval(n.a, l) || !Eval(n.b, r)) return false;
        return BinaryOp(n.op, l, r, out);
      }
    }
  }

  Error err;

 private:
  bool Err(std::string msg) {
    err = Error(std::move(msg));
    return false;
  }
  bool Mismatch(Op op, const ExprValue& l, const ExprValue& r) {
    return Err(fmt::format("invalid operation: {} {} {}", l.KindName(), OpText(op), r.KindName()));
  }

  // Results read out of an owned value keep that value alive.
  static void Borrow(ExprValue& out, const ExprValue& owner) {
    // Ref gives a bare pointer into the owner's data. Without the copied keep_, an element of a
    // function's result would dangle once the container operand is gone.
    if (owner.keep_) out.keep_ = owner.keep_;
  }

  // Serves "a.b" and also an index by text. Function tables are asked for the member; maps are
  // searched and the entry is borrowed, not copied.
  bool MemberOf(const ExprValue& obj, std::string_view name, ExprValue& out) {
    if (obj.type() == ExprValue::Type::Table) {
      if (obj.AsTable()->Member(name, out)) return true;
      return Err(fmt::format("unknown member {}", Printable(name)));
    }
    if (obj.type() == ExprValue::Type::Any && obj.AsAny().IsMap()) {
      const Value* m = obj.AsAny().Find(name);
      if (!m) return Err(fmt::format("unknown member {}", Printable(name)));
      out = ExprValue::Ref(*m);
      Borrow(out, obj);
      return true;
    }
    return Err(fmt::format("cannot read member {} of {}", Printable(name), obj.KindName()));
  }

  bool Index(const Node& n, ExprValue& out) {
    ExprValue obj, idx;
    if (!Eval(n.a, obj) || !Eval(n.b, idx)) return false;
    // m["x"] means the same as m.x and also reaches keys that are not valid names.
    if (idx.type() == ExprValue::Type::Text) return MemberOf(obj, idx.AsText(), out);
    if (obj.type() == ExprValue::Type::Any && obj.AsAny().IsList()) {
      const auto& list = obj.AsAny().AsList();
      uint64_t bits;
      bool is_unsigned;
      // An integral double such as 1.0 is a valid index; 1.5 is not.
      if (!IntBits(idx, bits, is_unsigned)) return Err(fmt::format("invalid index of type {}", idx.KindName()));
      // As bits, -1 is a huge number and would fail the length test anyway; the flag lets the
      // message print -1.
      bool negative = !is_unsigned && static_cast<int64_t>(bits) < 0;
      if (negative || bits >= list.size()) {
        return Err(fmt::format("index out of range: {} (length {})",
                               negative ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits), list.size()));
      }
      out = ExprValue::Ref(list[bits]);
      Borrow(out, obj);
      return true;
    }
    return Err(fmt::format("cannot index {}", obj.KindName()));
  }

  bool Call(const Node& n, ExprValue& out) {
    ExprValue fn;
    if (!Eval(n.a, fn)) return false;
    // The callee is checked before the arguments are evaluated, so a call on a non-function runs
    // none of them.
    if (fn.type() != ExprValue::Type::Func) return Err(fmt::format("cannot call {}", fn.KindName()));
    // The array lives on the stack of this call, and the function sees only the first count
    // entries through the span.
    ExprValue args[Expression::kMaxArgs];
    auto count = static_cast<size_t>(n.c);
    for (size_t k = 0; k < count; ++k) {
      if (!Eval(p_.args[static_cast<size_t>(n.b) + k], args[k])) return false;
    }
    auto r = fn.AsFunc()->Call(std::span<const ExprValue>(args, count));
    if (!r) {
      // The function's own error is passed on unchanged.
      err = std::move(r.error());
      return false;
    }
    out = std::move(*r);
    return true;
  }

  bool UnaryOp(Op op, const ExprValue& v, ExprValue& out) {
    using T = ExprValue::Type;
    switch (op) {
      case Op::Neg:
        if (v.type() == T::Int) {
          // The smallest int64 has no positive counterpart, so the result 2^63 is given as Uint.
          if (v.AsInt() == std::numeric_limits<int64_t>::min()) out = ExprValue::Uint(uint64_t{1} << 63);
          else out = ExprValue::Int(-v.AsInt());
          return true;
        }
        if (v.type() == T::Uint) {
          // Uint 5 gives Int -5, and 9223372036854775808 gives the smallest Int; anything larger
          // ends up as Float.
          out = FromI128(-i128{v.AsUint()});
          return true;
        }
        if (v.type() == T::Float) {
          out = ExprValue::Float(-v.AsFloat());
          return true;
        }
        break;
      case Op::Pos:
        if (v.IsNumber()) {
          out = v;
          return true;
        }
        break;
      case Op::Not:
        if (v.type() == T::Bool) {
          out = ExprValue::Bool(!v.AsBool());
          return true;
        }
        break;
      case Op::BitNot: {
        uint64_t bits;
        bool is_unsigned;
        if (IntBits(v, bits, is_unsigned)) {
          // The result keeps the operand's signedness: inverting Int 0 gives -1, while Uint 0
          // gives the uint64 maximum.
          out = is_unsigned ? ExprValue::Uint(~bits) : ExprValue::Int(static_cast<int64_t>(~bits));
          return true;
        }
        break;
      }
      default: break;
    }
    return Err(fmt::format("invalid operation: {}{}", OpText(op), v.KindName()));
  }

  bool BinaryOp(Op op, const ExprValue& l, const ExprValue& r, ExprValue& out) {
    using T = ExprValue::Type;
    bool nums = l.IsNumber() && r.IsNumber();
    bool ints = nums && l.type() != T::Float && r.type() != T::Float;
    switch (op) {
      case Op::Add:
        // One text operand turns "+" into joining. Evaluation runs from the left, so 1 + 2 + "a"
        // is "3a", while "a" + 1 + 2 is "a12".
        if (l.type() == T::Text || r.type() == T::Text) {
          std::string s;
          if (!TextForm(l, s) || !TextForm(r, s)) return Mismatch(op, l, r);
          out = ExprValue::TextOwned(std::move(s));
          return true;
        }
        [[fallthrough]];
      case Op::Sub:
      case Op::Mul: {
        if (!nums) return Mismatch(op, l, r);
        if (ints) {
          // Sums and differences of 64-bit operands fit in 128 bits. A product of two large Uints
          // may not, hence the checked multiply, which falls back to doubles.
          i128 x = ToI128(l), y = ToI128(r), z;
          if (op == Op::Add) z = x + y;
          else if (op == Op::Sub) z = x - y;
          else if (__builtin_mul_overflow(x, y, &z)) {
            out = ExprValue::Float(l.ToDouble() * r.ToDouble());
            return true;
          }
          out = FromI128(z);
          return true;
        }
        double x = l.ToDouble(), y = r.ToDouble();
        out = ExprValue::Float(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
        return true;
      }
      case Op::Div: {
        if (!nums) return Mismatch(op, l, r);
        double y = r.ToDouble();
        if (y == 0) return Err("division by zero");
        // Division gives a Float even for integers: 7 / 2 is 3.5.
        out = ExprValue::Float(l.ToDouble() / y);
        return true;
      }
      case Op::Mod: {
        if (!nums) return Mismatch(op, l, r);
        if (ints) {
          i128 y = ToI128(r);
          if (y == 0) return Err("division by zero");
          // The sign follows the left operand, so -7 % 3 is -1. In 128 bits the smallest int64
          // modulo -1 does not overflow.
          out = FromI128(ToI128(l) % y);
          return true;
        }
        double y = r.ToDouble();
        if (y == 0) return Err("division by zero");
        out = ExprValue::Float(std::fmod(l.ToDouble(), y));
        return true;
      }
      case Op::Pow:
        if (!nums) return Mismatch(op, l, r);
        // The result is a Float for integers too, and it may be infinite; EvalInt, EvalUint and
        // EvalFloat refuse that.
        out = ExprValue::Float(std::pow(l.ToDouble(), r.ToDouble()));
        return true;
      case Op::BitAnd: case Op::BitOr: case Op::BitXor: case Op::Shl: case Op::Shr: {
        uint64_t a, b;
        bool ua, ub;
        if (!IntBits(l, a, ua) || !IntBits(r, b, ub)) return Mismatch(op, l, r);
        uint64_t z;
        // For shifts only the left operand decides the result's signedness; the other bit
        // operators replace this below.
        bool is_unsigned = ua;
        if (op == Op::Shl || op == Op::Shr) {
          bool negative = !ub && static_cast<int64_t>(b) < 0;
          // C++ leaves a shift by 64 or more undefined for 64-bit operands, so such counts are an
          // error.
          if (negative || b > 63) {
            return Err(fmt::format("shift count out of range: {}", negative ? std::to_string(static_cast<int64_t>(b)) : std::to_string(b)));
          }
          // Bits shifted out on the left are lost without an error. To the right, Int copies its
          // sign bit, so -8 >> 1 is -4, while Uint fills with zeros.
          if (op == Op::Shl) z = a << b;
          else z = ua ? a >> b : static_cast<uint64_t>(static_cast<int64_t>(a) >> b);
        } else {
          // One Uint operand makes the result Uint: Int -1 "&" a Uint gives that Uint unchanged.
          is_unsigned = ua || ub;
          z = op == Op::BitAnd ? (a & b) : op == Op::BitOr ? (a | b) : (a ^ b);
        }
        out = is_unsigned ? ExprValue::Uint(z) : ExprValue::Int(static_cast<int64_t>(z));
        return true;
      }
      case Op::Eq: case Op::Ne: {
        // Unlike ordering, equality has no type error: operands of unlike kinds are simply not
        // equal.
        bool eq = Equal(l, r);
        out = ExprValue::Bool(op == Op::Eq ? eq : !eq);
        return true;
      }
      case Op::Lt: case Op::Le: case Op::Gt: case Op::Ge: {
        // With a NaN the order stays unordered and all four comparisons give false.
        std::partial_ordering o = std::partial_ordering::unordered;
        if (nums) o = CmpNum(l, r);
        else if (l.type() == T::Text && r.type() == T::Text) o = l.AsText() <=> r.AsText();
        else return Mismatch(op, l, r);
        bool b = op == Op::Lt ? o < 0 : op == Op::Le ? o <= 0 : op == Op::Gt ? o > 0 : o >= 0;
        out = ExprValue::Bool(b);
        return true;
      }
      default: return Mismatch(op, l, r);
    }
  }

  static bool Equal(const ExprValue& l, const ExprValue& r) {
    using T = ExprValue::Type;
    // Numbers compare by value across types, so 1 == 1.0 is true; a NaN is not equal even to
    // itself.
    if (l.IsNumber() && r.IsNumber()) return CmpNum(l, r) == 0;
    // There is no conversion between kinds: 1 == "1" is false.
    if (l.type() != r.type()) return false;
    switch (l.type()) {
      case T::Null: return true;
      case T::Bool: return l.AsBool() == r.AsBool();
      case T::Text: return l.AsText() == r.AsText();
      case T::Any: return l.AsAny() == r.AsAny();
      case T::Func: return l.AsFunc() == r.AsFunc();
      case T::Table: return l.AsTable() == r.AsTable();
      default: return false;
    }
  }

  const Expression::Program& p_;
  const ExprEnv& env_;
};

// The result may still view a literal of this expression or a value of the environment. Use it
// while both exist, or take EvalValue or EvalText for an independent copy.
Result<ExprValue> Expression::Eval(const ExprEnv& env) const {
  ExprEvaluator ev(*prog_, env);
  ExprValue out;
  if (!ev.Eval(prog_->root, out)) return Fail(std::move(ev.err));
  return out;
}

namespace {

std::unexpected<Error> NotNumber(const ExprValue& v) {
  return Failf("expression result is {}, not a number", v.KindName());
}
std::unexpected<Error> NotFinite(double d) {
  return Failf("expression result is not a finite number: {}", Value(d).ToText());
}

}  // namespace

// Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. Bools and texts are not converted.
Result<int64_t> Expression::EvalInt(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  switch (r->type()) {
    case ExprValue::Type::Int: return r->AsInt();
    case ExprValue::Type::Uint:
      if (r->AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Failf("expression result out of range: {}", r->AsUint());
      return static_cast<int64_t>(r->AsUint());
    case ExprValue::Type::Float: {
      double d = r->AsFloat();
      if (!std::isfinite(d)) return NotFinite(d);
      double t = std::trunc(d);
      // Tested after truncation and before the cast, which would be undefined outside this range.
      if (t < -kTwo63 || t >= kTwo63) return Failf("expression result out of range: {}", Value(d).ToText());
      return static_cast<int64_t>(t);
    }
    default: return NotNumber(*r);
  }
}

// Negative results wrap to their two's complement form instead of failing: -1 gives
// 18446744073709551615.
Result<uint64_t> Expression::EvalUint(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  switch (r->type()) {
    case ExprValue::Type::Uint: return r->AsUint();
    case ExprValue::Type::Int: return static_cast<uint64_t>(r->AsInt());
    case ExprValue::Type::Float: {
      double d = r->AsFloat();
      if (!std::isfinite(d)) return NotFinite(d);
      double t = std::trunc(d);
      if (t >= 0 && t < kTwo64) return static_cast<uint64_t>(t);
      // Goes through int64_t because a direct cast of a negative double to an unsigned type is
      // undefined. -1.5 is cut to -1 and then wraps; -0.5 becomes zero and takes the line above.
      if (t < 0 && t >= -kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(t));
      return Failf("expression result out of range: {}", Value(d).ToText());
    }
    default: return NotNumber(*r);
  }
}

// Integers are converted and may be rounded beyond 2^53; infinities and NaN are errors.
Result<double> Expression::EvalFloat(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  if (!r->IsNumber()) return NotNumber(*r);
  double d = r->ToDouble();
  if (!std::isfinite(d)) return NotFinite(d);
  return d;
}

// A number counts as true when it is not zero. NaN is an error, but infinity is true; texts and
// null are refused.
Result<bool> Expression::EvalBool(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  if (r->type() == ExprValue::Type::Bool) return r->AsBool();
  if (r->IsNumber()) {
    if (r->type() == ExprValue::Type::Float && std::isnan(r->AsFloat())) return NotFinite(r->AsFloat());
    return r->ToDouble() != 0;
  }
  return Failf("expression result is {}, not a bool", r->KindName());
}

// Numbers and bools are accepted in their text form; null, composite values and functions are
// errors.
Result<std::string> Expression::EvalText(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  std::string s;
  if (!TextForm(*r, s)) return Failf("expression result is {}, not a text", r->KindName());
  return s;
}

// Keeps the result's own type, and ToValue copies whatever was borrowed.
Result<Value> Expression::EvalValue(const ExprEnv& env) const {
  auto r = Eval(env);
  if (!r) return Fail(r.error());
  return r->ToValue();
}

}  // namespace corvane::driver
