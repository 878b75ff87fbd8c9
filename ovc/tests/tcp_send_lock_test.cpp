// Sends on TCP streams take turns per stream: while a send waits for room on a stream whose peer
// stopped reading, sends on another stream go on. Two streams to tests/sim/ovc/recorder.py on
// loopback (small receive buffers), one of them stalled by command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lan_peer_proc.h"
#include "ovc_state.h"
#include "send_until_blocked.h"
#include "tcp_stream_setup.h"

using ovc_test::LanPeer;

namespace {

const uint16_t kPorts[2] = {21051, 21052};

std::string peer_addr() { return "127.97." + std::to_string(getpid() % 200 + 20) + ".1"; }

class TcpSendLock : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = peer_addr();
    peer_.SetScript("recorder.py");
    ASSERT_TRUE(peer_.Start({"--tcp", addr_ + ":" + std::to_string(kPorts[0]), "--tcp",
                             addr_ + ":" + std::to_string(kPorts[1]), "--rcvbuf", "4096", "--timeout", "120"}));
    ASSERT_EQ(OVC_Initialize_Internal(0, addr_.c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    // Long enough that the stalled send is still waiting when the other stream's sends are
    // counted, on any machine.
    TConnManager_setSendDeadline(20000);
    for (int k = 0; k < 2; ++k) {
      const TConnManagerOps* m = TConnManager_ops(gOvcConnMgr);
      ASSERT_EQ(m->createConnection(gOvcConnMgr, TCONN_TCP, TCONN_CLIENT, 0, &conn_[k]), 0);
      ASSERT_NO_FATAL_FAILURE(ovc_test::ConnectStream(conn_[k], addr_, kPorts[k]));
    }
    // Every datagram goes out as all but its last byte, then that byte. A first part is sent only
    // while the stream is writable and a rest waits until it is; writability ends at the write that
    // fills the buffer past its mark. With a one-byte rest that write is a first part (all but
    // always), so its rest waits for room that never comes; were it a rest, every later datagram
    // would be dropped at its first try instead and no send would ever wait.
    TConnManager_setSendPieceCap((int)OVC_DATAGRAM_MAX - 1);
    ASSERT_NE(peer_.WaitFor({"\"accept\"", "\"listener\": 1"}, 5000), "");
  }
  void TearDown() override {
    TConnManager_setSendPieceCap(0);
    TConnManager_setSendDeadline(5000);
    for (TConnection* c : conn_)
      if (c && gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->destroyConnection(gOvcConnMgr, c);
    OVC_DeInitialize();
    peer_.Stop();
  }

  int Send(int k) {
    std::vector<uint8_t> d(OVC_DATAGRAM_MAX, 0x5A);
    ovc_build_head(d.data(), 0x0504, 0x24, (uint16_t)(d.size() - 16));
    return ovc_SendMessage(conn_[k], d.data(), (int)d.size(), addr_.c_str(), htons(kPorts[k]));
  }

  LanPeer peer_;
  std::string addr_;
  TConnection* conn_[2] = {nullptr, nullptr};
};

TEST_F(TcpSendLock, AStalledStreamHoldsUpOnlyItsOwnSends) {
  peer_.Send("stall 0");
  usleep(100000);
  // Stream 0: send until one send waits for room (its peer reads nothing any more).
  ovc_test::SendUntilBlocked stalled([this] { return Send(0); }, 100000);
  int64_t blockedSince = stalled.WaitBlocked(1500);
  EXPECT_NE(blockedSince, 0) << "no send on the stalled stream ever waited (" << stalled.sends() << " sends)";

  // Stream 1 keeps going meanwhile.
  int done = 0;
  int64_t t0 = ovc_test::steady_ms();
  while (blockedSince && done < 50 && ovc_test::steady_ms() - t0 < 5000) {
    if (Send(1) == (int)OVC_DATAGRAM_MAX) ++done;
    else usleep(5000);
  }
  // Still the same waiting send on stream 0: everything above happened while it held its stream.
  EXPECT_EQ(stalled.current(), blockedSince);
  EXPECT_EQ(done, 50);

  // The stalled peer reads again: the waiting send completes, and the stream carries on.
  peer_.Send("read 0");
  stalled.Stop();
  if (!blockedSince) return;
  EXPECT_EQ(Send(0), (int)OVC_DATAGRAM_MAX);
  // Every datagram of stream 1 arrived whole.
  usleep(300000);
  size_t from = peer_.Count();
  peer_.Send("count");
  std::string line = peer_.WaitFor({"\"bytes\"", "\"listener\": 1"}, 5000, from);
  ASSERT_NE(line, "");
  EXPECT_NE(line.find("\"total\": " + std::to_string(50 * OVC_DATAGRAM_MAX)), std::string::npos) << line;
}

}  // namespace
