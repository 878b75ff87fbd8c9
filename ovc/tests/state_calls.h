// What a module callback of the form (state, error, user) was called with, in order, from
// whatever thread the module calls it on.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace ovc_test {

struct StateCalls {
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
  // The latest call; (999, 999) before the first.
  std::pair<int, int> last() {
    std::lock_guard<std::mutex> g(mu);
    return seen.empty() ? std::make_pair(999, 999) : seen.back();
  }
  // The callback, with the StateCalls as its user pointer.
  static void Record(int state, int error, void* user) {
    auto* c = static_cast<StateCalls*>(user);
    std::lock_guard<std::mutex> g(c->mu);
    c->seen.emplace_back(state, error);
  }
};

}  // namespace ovc_test
