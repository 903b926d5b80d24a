// Extra filters of a log query: fields that must all match, and groups of which one must match.
#pragma once
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "util/value.h"

namespace corvane::log {

// Field name to value; all must match.
struct Ands : std::map<std::string, Value> {
  using std::map<std::string, Value>::map;
  // Sets the entry and returns the map.
  Ands& And(std::string name, Value value) {
    (*this)[std::move(name)] = std::move(value);
    return *this;
  }
};

// Groups of which at least one must match.
struct Ors : std::vector<log::Ands> {
  using std::vector<log::Ands>::vector;
  // Appends the group and returns the list.
  Ors& Or(log::Ands a) {
    push_back(std::move(a));
    return *this;
  }
};

struct Condition {
  log::Ands Ands;
  log::Ors Ors;
  // Appends the groups to Ors and returns the condition.
  Condition& Or(std::initializer_list<log::Ands> groups) {
    for (const auto& g : groups) Ors.push_back(g);
    return *this;
  }
  Condition& Or(log::Ands group) {
    Ors.push_back(std::move(group));
    return *this;
  }
};

}  // namespace corvane::log
