// A TCP read that holds several datagrams: when handling one of them lets the stream go, the rest
// of that read is not handled. Here a peer's close ends a session on the TCP relay, and its
// status callback closes the session, which closes the relay stream; the next datagram of the
// same write, a relay open for another session waiting on that stream, would otherwise make the
// destroyed stream that session's path. The peer is tests/sim/ovc/recorder.py on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "lan_peer_proc.h"
#include "ovc_state.h"
#include "tcp_stream_setup.h"

using ovc_test::LanPeer;

namespace {

const char* kUidClosed = "OVCRELEASEDSTREAM001";
const char* kUidWaiting = "OVCRELEASEDSTREAM002";
constexpr uint16_t kPort = 21047;

std::string master_addr() { return "127.96." + std::to_string(getpid() % 200 + 20) + ".1"; }

std::atomic<int> gStatusCalls{0};
void close_on_status(int sid, int) {
  gStatusCalls++;
  OVC_Session_Close(sid);
}

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A datagram as it goes on the wire (scrambled).
std::vector<uint8_t> wire(uint16_t type, uint16_t route, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> d(16 + body.size()), out(16 + body.size());
  ovc_build_head(d.data(), type, route, (uint16_t)body.size());
  memcpy(d.data() + 16, body.data(), body.size());
  LuffyCore(d.data(), out.data(), (uint16_t)d.size(), (uint16_t)d.size());
  return out;
}

class TcpRecvRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    gStatusCalls = 0;  // counted per run of the case (a repeated run starts again from none)
    addr_ = master_addr();
    peer_.SetScript("recorder.py");
    ASSERT_TRUE(peer_.Start({"--tcp", addr_ + ":" + std::to_string(kPort), "--timeout", "60"}));
    ASSERT_EQ(OVC_Initialize_Internal(0, addr_.c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    const TConnManagerOps* m = TConnManager_ops(gOvcConnMgr);
    ASSERT_EQ(m->createConnection(gOvcConnMgr, TCONN_TCP, TCONN_CLIENT, 0, &conn_), 0);
    conn_->ops()->setRecvCallback(conn_, OVC_TCP_RecvCB, nullptr);
    conn_->ops()->incRef(conn_);  // the test's own, so it can still ask the object once let go
    ASSERT_NO_FATAL_FAILURE(ovc_test::ConnectStream(conn_, addr_, kPort));
    ASSERT_NE(peer_.WaitFor({"\"accept\""}, 5000), "");
  }
  void TearDown() override {
    {
      OvcSessionLockGuard g;
      // The waiting session only borrowed the stream: it lets go without closing it again.
      if (waiting_ >= 0) {
        for (SessionServerEntry& e : gSessionInfo[waiting_].servers) e.tcpConn = nullptr;
        gSessionInfo[waiting_].sendConn = gSessionInfo[waiting_].tcpRelayConn = nullptr;
      }
    }
    OVC_DeInitialize();
    if (conn_) conn_->ops()->decRef(conn_);
    peer_.Stop();
  }

  LanPeer peer_;
  std::string addr_;
  TConnection* conn_ = nullptr;
  int closed_ = -1, waiting_ = -1;
};

TEST_F(TcpRecvRelease, TheRestOfAReadIsNotHandledOnceTheStreamIsLetGo) {
  ovc_netaddr_t relay;
  ASSERT_TRUE(ovc_text_to_netaddr(addr_.c_str(), htons(kPort), &relay));
  {
    OvcSessionLockGuard g;
    // Connected through the TCP relay on the stream; its owner closes it when the peer does.
    closed_ = ovc_get_free_session();
    ASSERT_GE(closed_, 0);
    SessionInfo& a = gSessionInfo[closed_];
    memcpy(a.uid, kUidClosed, 20);
    a.state = 2;
    RandomIDValueUpdate(&a.randomId, 0, 0x7101, 0x7102);
    a.sendPathType = 3;
    a.sendConn = a.tcpRelayConn = conn_;
    a.tcpRelayAddr = relay;
    a.tcpState = 18;
    a.servers[0].tcpConn = conn_;
    a.servers[0].tcpAddr = relay;
    a.servers[0].tcpInUse = 1;
    a.statusCb = close_on_status;
    // Waiting for the relay's open on the same stream.
    waiting_ = ovc_get_free_session();
    ASSERT_GE(waiting_, 0);
    ovc_test::WaitForRelayOpen(gSessionInfo[waiting_], kUidWaiting, 0x7201, 0x7202, relay, conn_);
  }
  // The relay's close for the first session, then the relay's open for the second: one write.
  std::vector<uint8_t> close(8);
  ovc_put_u32(close.data(), 0x7101);
  ovc_put_u32(close.data() + 4, 0x7102);
  std::vector<uint8_t> open(56, 0);
  memcpy(open.data(), kUidWaiting, 20);
  open[20] = 0x34, open[21] = 0x12;
  std::vector<uint8_t> both = wire(0x0513, 0x14, close), second = wire(0x0303, 0, open);
  both.insert(both.end(), second.begin(), second.end());
  peer_.Send("send 0 " + hex(both));
  ASSERT_NE(peer_.WaitFor({"\"sent\""}, 5000), "");

  // The close was handled: the first session is gone and its stream with it.
  for (int i = 0; i < 500; ++i) {
    {
      OvcSessionLockGuard g;
      if (gSessionInfo[closed_].state == 0) break;
    }
    usleep(10000);
  }
  usleep(200000);  // time for anything still queued on the manager's thread
  EXPECT_EQ(gStatusCalls.load(), 1);
  EXPECT_EQ(conn_->ops()->isReleased(conn_), 1);
  OvcSessionLockGuard g;
  EXPECT_EQ(gSessionInfo[closed_].state, 0);
  // The open that followed on the let-go stream changed nothing.
  const SessionInfo& b = gSessionInfo[waiting_];
  EXPECT_EQ(b.state, 1);
  EXPECT_EQ(b.tcpState, 16);
  EXPECT_EQ(b.sendConn, nullptr);
  EXPECT_EQ(b.servers[0].tcpInUse, 0);
}

}  // namespace
