// The topic router: topic filter ("+" one level, "#" the rest) to message handler. Registering a
// filter again replaces its handler, so a message is handled once however often the link came up.
#pragma once
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::driver::mqtt {

using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// True when the topic matches the MQTT filter.
bool TopicMatches(std::string_view filter, std::string_view topic);

class Router {
 public:
  void Add(const std::string& filter, MessageHandler h);
  // The handlers of every filter that matches the topic.
  std::vector<MessageHandler> Match(std::string_view topic) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MessageHandler, std::less<>> routes_;
};

}  // namespace corvane::driver::mqtt
