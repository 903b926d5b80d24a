/*
 * Tests topics against MQTT filters level by level and keeps the table from filter to handler.
 * Match returns copies of the handlers, so its caller runs them after the lock is released and a
 * handler may itself call Add.
 */
#include "driver/mqtt/router.h"

#include <mutex>

namespace corvane::driver::mqtt {

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Topics beginning with "$" are not matched by a leading wildcard.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  // f and t are the starts of the current levels. "a/+/c" against "a/b/c" passes "a", lets "+"
  // take "b" and ends on "c"; against "a/b" the topic ends first and is refused.
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;  // also matches the parent level
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos, tlast = te == std::string_view::npos;
    if (flast && tlast) return true;
    if (tlast) {
      // "a/#" matches "a".
      return !flast && filter.substr(fe + 1) == "#";
    }
    if (flast) return false;
    f = fe + 1;
    t = te + 1;
  }
}

void Router::Add(const std::string& filter, MessageHandler h) {
  std::unique_lock lk(mu_);
  routes_[filter] = std::move(h);
}

std::vector<MessageHandler> Router::Match(std::string_view topic) const {
  std::vector<MessageHandler> out;
  std::shared_lock lk(mu_);
  for (const auto& [filter, h] : routes_) {
    if (TopicMatches(filter, topic)) out.push_back(h);
  }
  return out;
}

}  // namespace corvane::driver::mqtt
