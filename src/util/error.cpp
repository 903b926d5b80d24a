/*
 * Walks an error's chain of causes to build its full text or to find a code or status in it.
 */
#include "util/error.h"

#include "util/value.h"

namespace corvane {

std::string Error::What() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    // An empty message adds no separator, so "a", "" and "b" give "a: b".
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

Error& Error::WithArgs(Value args) {
  args_ = std::make_shared<const Value>(std::move(args));
  return *this;
}

bool Error::Is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (!e->code_.empty() && e->code_ == code) return true;
  return false;
}

bool Error::Is(std::string_view code, int status) const {
  // An empty code with status 404 finds an uncoded 404; empty with 0 would match plain errors, so
  // that pair never matches.
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->code_ == code && e->status_ == status && !(code.empty() && status == 0)) return true;
  return false;
}

const Error* Error::FindCoded() const {
  // A status without a code also counts.
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (!e->code_.empty() || e->status_ != 0) return e;
  return nullptr;
}

}  // namespace corvane
