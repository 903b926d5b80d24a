/*
 * Decodes JSON through parser events instead of a document tree, because the tree would turn
 * fractions into doubles and lose digits. Each event becomes a Value that goes into the innermost
 * open container, and a container is handed to its parent when it ends. The last one to end, or a
 * lone scalar, becomes the result.
 */
#include "tsdb/common/exact_json.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::tsdb::common {

namespace {

// Builds Values from SAX events; containers are kept on a stack until they end.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override { return Put(Value::NumberText(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Value::NumberText(std::to_string(v))); }
  // Uses the source text, not the parsed double: 1.10 stays "1.10". Integers too large for 64 bits
  // also arrive here and keep all their digits.
  bool number_float(number_float_t, const string_t& s) override { return Put(Value::NumberText(s)); }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(binary_t&) override { return Put(Value()); }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{Value(ValueMap{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{Value(ValueList{}), {}});
    return true;
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value result;
  std::string error_;

 private:
  struct Frame {
    Value v;
    std::string key;
  };
  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.IsMap()) {
      // A repeated key overwrites the earlier value, so the last one wins.
      f.v.AsMap().insert_or_assign(std::move(f.key), std::move(v));
      f.key.clear();
    } else {
      f.v.AsList().push_back(std::move(v));
    }
    return true;
  }
  bool Pop() {
    // Moved out before the pop destroys the frame; Put then sees the parent on top, or an empty
    // stack at the root.
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return Put(std::move(v));
  }
  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> ParseExactJson(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  if (!ok) return Fail(b.error_.empty() ? std::string("invalid json") : b.error_);
  return std::move(b.result);
}

}  // namespace corvane::tsdb::common
