// The expression language of point expressions and virtual points.
//
// An expression is compiled once (Expression::Compile) and evaluated many times against an
// environment of named values (ExprEnv). Evaluation of numeric and boolean expressions does not
// allocate; text results and function results that hold lists or maps may.
//
// Grammar (lowest precedence first; operators of one line are left-associative unless noted):
//
//   expression     = ternary
//   ternary        = or [ "?" ternary ":" ternary ]                  (right-associative)
//   or             = and { "||" and }
//   and            = comparison { "&&" comparison }
//   comparison     = additive { ( "==" | "!=" | "<" | "<=" | ">" | ">=" ) additive }
//   additive       = multiplicative { ( "+" | "-" | "|" | "^" ) multiplicative }
//   multiplicative = unary { ( "*" | "/" | "%" | "<<" | ">>" | "&" ) unary }
//   unary          = ( "-" | "+" | "!" | "~" ) unary | power
//   power          = postfix [ "**" unary ]                             (right-associative)
//   postfix        = primary { "." name | "[" expression "]" | "(" [ expression { "," expression } ] ")" }
//   primary        = number | text | "true" | "false" | "nil" | "null" | name | "(" expression ")"
//
//   name    = ( letter | "_" | "$" ) { letter | digit | "_" | "$" }   (bytes >= 0x80 count as letters)
//   number  = digits [ "." digits ] [ exponent ] | "." digits [ exponent ]
//           | "0x" hex digits | "0o" octal digits | "0b" binary digits
//   text    = '"' ... '"' | "'" ... "'" with escapes \" \' \\ \n \r \t \0 \xHH \uHHHH,
//           | "`" raw text "`"
//
// Semantics:
// - Names are looked up in the environment at evaluation; an unknown name is an error
//   ("unknown parameter x"). Names that are no identifier (point IDs with "-") are reached with
//   the environment's functions (GetValue("a-b")).
// - Numbers are 64-bit signed or unsigned integers or doubles. "+", "-", "*" and "%" of integers
//   stay integers (a result beyond 64 bits becomes a double); "/" and "**" always give doubles.
//   Division or remainder by zero is an error.
// - "+" with a text operand joins texts; numbers and bools join in their default text form.
// - Comparisons: numbers by value (exactly, across integer and double), texts byte-wise, bools
//   and nil only with "==" and "!="; "==" of different kinds is false.
// - "&&", "||", "!" and "?:" need bools; "&&" and "||" evaluate their right side only when needed.
// - Bit operators "&", "|", "^", "<<", ">>", "~" need integers (doubles with an integral value
//   are accepted); shift counts are 0 to 63.
// - "a.b" and a["b"] read a member of a map or of a function table (Math.SQRT); a[i] reads a
//   list element. f(x, y) calls a function value of the environment.
// Limits: source text 4096 bytes, 2048 nodes, nesting depth 128, 8 call arguments.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/value.h"

namespace corvane::driver {

class ExprFunction;
class ExprTable;

// An operand during evaluation. Texts and values of other kinds may refer to the environment
// or to the compiled expression (a view); such operands are valid while both are unchanged.
class ExprValue {
 public:
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, Text, Any, Func, Table };

  ExprValue() = default;
  static ExprValue Null() { return {}; }
  static ExprValue Bool(bool b) { ExprValue v; v.type_ = Type::Bool; v.b_ = b; return v; }
  static ExprValue Int(int64_t i) { ExprValue v; v.type_ = Type::Int; v.i_ = i; return v; }
  static ExprValue Uint(uint64_t u) { ExprValue v; v.type_ = Type::Uint; v.u_ = u; return v; }
  static ExprValue Float(double d) { ExprValue v; v.type_ = Type::Float; v.d_ = d; return v; }
  static ExprValue TextView(std::string_view s) { ExprValue v; v.type_ = Type::Text; v.view_ = s; return v; }
  static ExprValue TextOwned(std::string s);
  static ExprValue Func(const ExprFunction* f) { ExprValue v; v.type_ = Type::Func; v.fn_ = f; return v; }
  static ExprValue Table(const ExprTable* t) { ExprValue v; v.type_ = Type::Table; v.table_ = t; return v; }
  // A dynamic value: scalar kinds become the operand kinds above; texts are viewed, lists,
  // maps and other kinds are referred to (the value must outlive the operand).
  static ExprValue Ref(const Value& v);
  // The same, owning a copy of the value.
  static ExprValue Owned(Value v);

  Type type() const { return type_; }
  bool IsNumber() const { return type_ == Type::Int || type_ == Type::Uint || type_ == Type::Float; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return d_; }
  std::string_view AsText() const { return owns_text_ ? std::string_view(owned_) : view_; }
  const Value& AsAny() const { return *any_; }
  const ExprFunction* AsFunc() const { return fn_; }
  const ExprTable* AsTable() const { return table_; }
  // The number as a double (numbers only).
  double ToDouble() const;

  // Kind name as messages print it: "int64", "float64", "string", "bool", "<nil>", ...
  std::string_view KindName() const;
  // Copies the operand into a dynamic value (functions and tables give an error).
  Result<Value> ToValue() const;

 private:
  friend class ExprEvaluator;
  Type type_ = Type::Null;
  bool owns_text_ = false;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_ = 0;
    double d_;
    const Value* any_;
    const ExprFunction* fn_;
    const ExprTable* table_;
  };
  std::string_view view_;
  std::string owned_;
  std::shared_ptr<const Value> keep_;  // owner of any_ when the operand owns its value
};

// A function value callable from expressions.
class ExprFunction {
 public:
  virtual ~ExprFunction() = default;
  virtual std::string_view Name() const = 0;
  // The result may refer to the arguments' storage only when they refer to the environment.
  virtual Result<ExprValue> Call(std::span<const ExprValue> args) const = 0;
};

// A map of named members (constants and functions), reached as table.NAME.
class ExprTable {
 public:
  virtual ~ExprTable() = default;
  virtual bool Member(std::string_view name, ExprValue& out) const = 0;
};

// Names visible to an evaluation.
class ExprEnv {
 public:
  virtual ~ExprEnv() = default;
  virtual bool Lookup(std::string_view name, ExprValue& out) const = 0;
};

// One named value: the environment of point expressions ("value").
class SingleEnv final : public ExprEnv {
 public:
  SingleEnv(std::string_view name, ExprValue v) : name_(name), value_(std::move(v)) {}
  bool Lookup(std::string_view name, ExprValue& out) const override;

 private:
  std::string_view name_;
  ExprValue value_;
};

class Expression {
 public:
  static constexpr size_t kMaxSource = 4096;
  static constexpr size_t kMaxNodes = 2048;
  static constexpr int kMaxDepth = 128;
  static constexpr size_t kMaxArgs = 8;

  // Compiles the text; a syntax error names the position ("... at 5: unexpected ')'").
  static Result<Expression> Compile(std::string_view source);

  const std::string& Source() const;

  // The raw result; it may refer to env and to this expression.
  Result<ExprValue> Eval(const ExprEnv& env) const;
  // Typed results. Int: integers, and doubles cut toward zero; Uint: unsigned integers,
  // signed ones wrapped, doubles cut toward zero; Float: any number; Bool: bools, and numbers
  // (non-zero is true); Text: texts, and numbers and bools in their default text form.
  // Results that are not finite numbers, or outside the target range, are errors.
  Result<int64_t> EvalInt(const ExprEnv& env) const;
  Result<uint64_t> EvalUint(const ExprEnv& env) const;
  Result<double> EvalFloat(const ExprEnv& env) const;
  Result<bool> EvalBool(const ExprEnv& env) const;
  Result<std::string> EvalText(const ExprEnv& env) const;
  // Any kind, copied out of the environment.
  Result<Value> EvalValue(const ExprEnv& env) const;

  struct Program;

 private:
  explicit Expression(std::shared_ptr<const Program> p) : prog_(std::move(p)) {}
  std::shared_ptr<const Program> prog_;  // immutable; copies share it
};

}  // namespace corvane::driver
