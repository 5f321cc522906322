#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace tarnwick {

// The listeners of one observable object. Subscribed, notified and cancelled on the main
// queue only, like the state they watch, so no lock is needed. A listener may cancel itself or
// subscribe another while it is being notified.
class Observers {
 public:
  using Token = uint64_t;

  Token subscribe(std::function<void()> listener) {
    listeners_.emplace(next_, std::move(listener));
    return next_++;
  }
  void unsubscribe(Token token) { listeners_.erase(token); }

  void notify() const {
    auto copy = listeners_;
    for (auto& [token, listener] : copy) {
      if (listeners_.contains(token)) listener();
    }
  }

 private:
  std::map<Token, std::function<void()>> listeners_;
  Token next_ = 1;
};

}  // namespace tarnwick
