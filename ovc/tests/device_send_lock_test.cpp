// A device's send on its server stream does not hold the stream lock while it waits for room: the
// lock's other users (the connection thread's callbacks for the device's streams) go on meanwhile.
// The device logs in over TCP to tests/sim/ovc/servers.py (UDP dropped, loopback), whose streams
// are then told to stop reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ovc_state.h"
#include "send_until_blocked.h"
#include "tcp_mode_device.h"

namespace {

const char* kDevUid = "OVCSDKDEVSLCK0000001";

class DeviceSendLock : public ovc_test::TcpModeDevice {
 protected:
  DeviceSendLock() : TcpModeDevice("127.89.") {}
  void TearDown() override {
    // Whatever happened, the streams are read again so that no send is left waiting.
    srv_.Send("tcp-stall off");
    TConnManager_setSendPieceCap(0);
    TConnManager_setSendDeadline(5000);
    TcpModeDevice::TearDown();
  }

  // A whole datagram of a type the servers ignore.
  static int SendOnServerStream() {
    std::vector<uint8_t> d(OVC_DATAGRAM_MAX, 0x5A);
    ovc_build_head(d.data(), 0x0799, 0, (uint16_t)(d.size() - OVC_HEAD_SIZE));
    return ovc_send_on_server_tcp(d.data(), (int)d.size());
  }
};

TEST_F(DeviceSendLock, ASendWaitingForRoomLeavesTheStreamLockFree) {
  ASSERT_NO_FATAL_FAILURE(LoginOverTcp(kDevUid));
  ASSERT_EQ(SendOnServerStream(), (int)OVC_DATAGRAM_MAX);

  // Far longer than any bound below, so the waiting send is still waiting when it is checked.
  TConnManager_setSendDeadline(20000);
  // Every datagram goes out as all but its last byte, then that byte. A first part is sent only
  // while the stream is writable and a rest waits until it is; writability ends at the write that
  // fills the buffer past its mark. With a one-byte rest that write is a first part (all but
  // always), so its rest waits for room that never comes; were it a rest, every later datagram
  // would be dropped at its first try instead and no send would ever wait.
  TConnManager_setSendPieceCap((int)OVC_DATAGRAM_MAX - 1);
  size_t from = srv_.Count();
  srv_.Send("tcp-stall on");
  ASSERT_NE(srv_.WaitFor({"\"tcp_stall\"", "\"on\": true"}, 5000, from), "");

  ovc_test::SendUntilBlocked sender(SendOnServerStream, 200000);
  int64_t blockedSince = sender.WaitBlocked(3000);
  EXPECT_NE(blockedSince, 0) << "no send on the stalled stream ever waited (" << sender.sends() << " sends)";

  // The lock's other user, from another thread; it would be held up until the send's deadline if
  // the send kept the lock.
  std::atomic<int64_t> took{-1};
  std::thread other;
  if (blockedSince) {
    other = std::thread([&] {
      int64_t t0 = ovc_test::steady_ms();
      TConnection* none = nullptr;
      (void)ovc_device_owns_tcp_conn(reinterpret_cast<TConnection*>(&none));  // takes the lock
      (void)ovc_device_is_server_stream(reinterpret_cast<TConnection*>(&none));
      took = ovc_test::steady_ms() - t0;
    });
    for (int i = 0; i < 500 && took < 0; ++i) usleep(10000);
    EXPECT_GE(took.load(), 0) << "the stream lock stayed taken for 5 s while a send waited for room";
    if (took >= 0) {
      EXPECT_LT(took.load(), 5000);
    }
    // The same send is still waiting: the calls above ran while it held its stream.
    EXPECT_EQ(sender.current(), blockedSince);
  }

  // The streams are read again: the waiting send completes and the stream carries on.
  srv_.Send("tcp-stall off");
  sender.Stop();
  if (other.joinable()) other.join();
  TConnManager_setSendPieceCap(0);
  EXPECT_EQ(SendOnServerStream(), (int)OVC_DATAGRAM_MAX);
  EXPECT_TRUE(gTcpMode.load());
}

}  // namespace
