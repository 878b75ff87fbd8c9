// The non-blocking device login calls its state callback with no lock of the module held: a
// callback that, on state 8, waits for another thread calling into the module (which takes the
// session lock) sees that thread finish, and the states still arrive in order. Against
// tests/sim/ovc/servers.py on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_mode_device.h"

namespace {

const char* kDevUid = "OVCSDKDEVNBCB0000001";

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  bool helperDone = false;   // the other thread's call returned while the callback waited
  int helperStatus = 0;
  bool waited = false;       // the callback for 8 ran its wait
};

void on_state(int state, int, void* user) {
  auto* s = static_cast<Seen*>(user);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->states.push_back(state);
  }
  if (state != 8) return;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->waited) return;  // once
  }
  // Another thread asks the module for the device status, which takes the session lock; this
  // callback waits for it, with a time-out so that a callback run under the lock fails the test
  // instead of hanging it. The helper's result lives apart from the callback, so that a helper
  // still blocked when the wait gives up can be left to finish on its own.
  struct Helper {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
  };
  auto h = std::make_shared<Helper>();
  std::thread helper([h] {
    OVC_DeviceStatus st;
    OVC_Get_Device_Status(&st);
    std::lock_guard<std::mutex> g(h->mu);
    h->done = true;
    h->status = st.status;
    h->cv.notify_all();
  });
  bool done;
  int status;
  {
    std::unique_lock<std::mutex> lk(h->mu);
    done = h->cv.wait_for(lk, std::chrono::seconds(10), [&] { return h->done; });
    status = h->status;
  }
  if (done) helper.join();
  else helper.detach();
  std::lock_guard<std::mutex> g(s->mu);
  s->helperDone = done;
  s->helperStatus = status;
  s->waited = true;
  s->cv.notify_all();
}

// The servers answer over UDP: no TCP side, no dropped UDP.
class DeviceNbCallback : public ovc_test::TcpModeDevice {
 protected:
  DeviceNbCallback() : TcpModeDevice("127.99.", {}) {}
};

TEST_F(DeviceNbCallback, ACallbackMayWaitForAnotherThreadThatCallsIntoTheModule) {
  static Seen seen;  // later reports (every registration round) may still come after the body
  ASSERT_EQ(OVC_Device_LoginNB(kDevUid, "name", "password", on_state, &seen), 0);
  std::unique_lock<std::mutex> lk(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen.waited; })) << "no state 8";
  EXPECT_TRUE(seen.helperDone);
  EXPECT_EQ(seen.helperStatus, 3);  // logged in and acknowledged
  ASSERT_GE(seen.states.size(), 4u);
  EXPECT_EQ(std::vector<int>(seen.states.begin(), seen.states.begin() + 4), (std::vector<int>{1, 2, 4, 8}));
}

}  // namespace
