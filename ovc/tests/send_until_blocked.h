// Sends on a stream whose peer stopped reading, again and again on a thread of its own, until
// one send waits for room; the tests then check what goes on while that send is waiting.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace ovc_test {

inline int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SendUntilBlocked {
 public:
  // Runs send up to maxSends times, until Stop.
  SendUntilBlocked(std::function<int()> send, int maxSends) {
    thread_ = std::thread([this, send, maxSends] {
      for (int i = 0; i < maxSends && !done_; ++i) {
        start_ = steady_ms();
        send();
        start_ = 0;
        sends_++;
      }
      done_ = true;
    });
  }
  ~SendUntilBlocked() { Stop(); }

  // The start of a send that has waited 300 ms (one with room takes microseconds), looked for
  // up to polls times 10 ms; 0 if none did, or the sends ran out first.
  int64_t WaitBlocked(int polls) {
    for (int i = 0; i < polls && !done_; ++i) {
      int64_t s = start_;
      if (s && steady_ms() - s >= 300) return s;
      usleep(10000);
    }
    return 0;
  }
  // The start of the send under way (0 between sends).
  int64_t current() const { return start_; }
  int sends() const { return sends_; }
  // No send starts any more; the one under way is waited for.
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int64_t> start_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> sends_{0};
  std::thread thread_;
};

}  // namespace ovc_test
