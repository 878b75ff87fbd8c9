// Gates for the resolver tests' look-ups and pauses: a key (a name, or "pause0"/"pause1" for a
// region's pause) whose gate is shut waits there, once, until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ovc_test {

struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> shut, waiting;
  std::map<std::string, int> calls;

  void Shut(const std::string& k) {
    std::lock_guard<std::mutex> g(mu);
    shut.insert(k);
  }
  void Open(const std::string& k) {
    std::lock_guard<std::mutex> g(mu);
    shut.erase(k);
    cv.notify_all();
  }
  void Pass(const std::string& k) {
    std::unique_lock<std::mutex> g(mu);
    calls[k]++;
    cv.notify_all();
    if (!shut.count(k)) return;
    waiting.insert(k);
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(20), [&] { return !shut.count(k); });
    waiting.erase(k);
    shut.erase(k);  // once: a later pass goes through
  }
  bool WaitWaiting(const std::string& k) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return waiting.count(k) != 0; });
  }
  bool WaitCalls(const std::string& k, int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return calls[k] >= n; });
  }
  int Calls(const std::string& k) {
    std::lock_guard<std::mutex> g(mu);
    return calls[k];
  }
  void Reset() {
    std::lock_guard<std::mutex> g(mu);
    shut.clear();
    calls.clear();
    cv.notify_all();
  }
};

}  // namespace ovc_test
