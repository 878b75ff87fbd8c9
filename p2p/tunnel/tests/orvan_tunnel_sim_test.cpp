// The Orvan tunnel with its agent running on loopback (the OVC layer's interfaces pinned to
// 127.0.0.1) against the independent device peer lanpeer.py --rct tunnel: a request gets a
// local port that reaches the device's service with path flag 2 (LAN); a stop during the
// connect cancels it with no callback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tunnel/tnl_lan.h"
#include "lan_peer_proc.h"
#include "loopback_lan.h"
#include "orvan_tunnel.h"
#include "ovc_state.h"
#include "p2ptunnel_api.h"
#include "peer_util.h"

namespace {

using ovc_test::wait_until;

struct Answer {
  std::atomic<int> calls{0};
  std::atomic<int> port{-1};
  std::atomic<int> path{-1};
};

void on_port(uint16_t port, _P2P_INFO_* info) {
  auto* a = static_cast<Answer*>(info->pUser);
  a->port = port;
  a->path = info->nPathFlag;
  a->calls++;
}

// Ports the tunnel draws for its local listeners, in order (tests choose them).
std::mutex gDrawMu;
std::vector<uint16_t> gDraws;
uint16_t next_draw() {
  std::lock_guard<std::mutex> g(gDrawMu);
  if (gDraws.empty()) return 0;
  uint16_t p = gDraws.front();
  gDraws.erase(gDraws.begin());
  return p;
}

// Sends msg to the local port and reads it back from the device's echo service; `vanish`
// closes with a reset, as a local client that disappears mid-use.
void EchoThrough(uint16_t port, const std::string& msg, bool vanish = false) {
  int fd = ovc_test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, msg.data(), msg.size(), MSG_NOSIGNAL), (ssize_t)msg.size());
  std::string back(msg.size(), '\0');
  ASSERT_EQ(recv(fd, &back[0], back.size(), MSG_WAITALL), (ssize_t)back.size());
  EXPECT_EQ(back, msg);
  if (vanish) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  close(fd);
}

class OrvanLan : public ::testing::Test {
 protected:
  ovc_test::TempCwd cwd;
  ovc_test::LanPeer peer;
  uint16_t echo = 0;

  void SetUp() override {
    ASSERT_TRUE(cwd.Enter());
    ovc_test::use_loopback_lan();
    OVC_Setup_LANConnection_Timeout(3000);
    kv_orvan_set_agent_start(nullptr);  // the real agent, confined to loopback above
    tnl::SetLanProbeLimits(0, 20000);   // room for a busy machine's Python peer
  }
  void StartPeer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--count", "1", "--rct", "tunnel"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(peer.Start(args));
    echo = ovc_test::json_port(peer.WaitFor({"services"}, 5000), "echo");
    ASSERT_NE(echo, 0);
    ASSERT_EQ(OVC_Set_LanSearchPort(peer.port()), 0);
  }
  void TearDown() override {
    peer.Stop();
    CP2PTunnel::SetPortDrawForTest(nullptr);
    tnl::SetLanProbeLimits(0, 0);
    kv_orvan_set_agent_start([](int) { return -30000; });
    ovc_test::leave_loopback_lan();
    EXPECT_TRUE(cwd.Leave());
  }
  _P2P_REQUEST_INFO_ Request(Answer* a, uint16_t port) {
    _P2P_REQUEST_INFO_ r;
    memset(&r, 0, sizeof r);
    std::string uid = "LANPEER00";
    uid.resize(20, '0');
    snprintf(r.szDevID, sizeof r.szDevID, "%s", uid.c_str());
    r.nDevPort = port;
    r.nLoginType = 2;
    r.pUser = a;
    r.callback = on_port;
    r.handBack = 7;
    return r;
  }
  // Requests a local port for the device's echo service and waits for the one answer.
  void MapEcho(COrvanP2PTunnel& t, Answer* a, long* h) {
    ASSERT_TRUE(t.Started());
    _P2P_REQUEST_INFO_ r = Request(a, echo);
    *h = t.StartGetIPAndPort(&r);
    ASSERT_EQ(*h, 1);
    ASSERT_TRUE(wait_until([&] { return a->calls.load() == 1; }, 20000));
  }
  // Stops the request; its agent goes.
  void Unmap(COrvanP2PTunnel& t, long h) {
    EXPECT_EQ(t.StopGetIPAndPort(h), 1);
    EXPECT_TRUE(wait_until([&] { return t.ConnectedAgents() == 0; }, 10000));
  }
};

}  // namespace

TEST_F(OrvanLan, RequestMapsALocalPortToTheDeviceOverTheLan) {
  StartPeer();
  {
    COrvanP2PTunnel t;
    Answer a;
    long h = 0;
    ASSERT_NO_FATAL_FAILURE(MapEcho(t, &a, &h));
    ASSERT_GT(a.port.load(), 0);
    EXPECT_EQ(a.path.load(), 2);
    EXPECT_FALSE(peer.WaitFor({"\"auth\"", ovc_test::kTunnelKey}, 5000).empty());
    // The local client vanishes mid-use; the process goes on.
    EchoThrough((uint16_t)a.port.load(), "login type 2", true);
    Unmap(t, h);
    EXPECT_EQ(a.calls.load(), 1);
    t.BackgroundDestroy();
  }
}

// A device that answers the direct-LAN probe: the request's port reaches the service by a
// direct TCP connection (the peer's echo service says so), still with path flag 2.
TEST_F(OrvanLan, DeviceAnsweringTheProbeIsReachedDirectly) {
  StartPeer({"--lan-probe", "accept"});
  COrvanP2PTunnel t;
  Answer a;
  long h = 0;
  ASSERT_NO_FATAL_FAILURE(MapEcho(t, &a, &h));
  ASSERT_GT(a.port.load(), 0);
  EXPECT_EQ(a.path.load(), 2);
  EXPECT_FALSE(peer.WaitFor({"lan-probe", "\"ok\": true"}, 5000).empty());
  EchoThrough((uint16_t)a.port.load(), "login type 22");
  EXPECT_FALSE(peer.WaitFor({"echo-done", "\"via\": \"direct\""}, 10000).empty());
  Unmap(t, h);
  t.BackgroundDestroy();
}

// A drawn local port that another socket of the machine holds is drawn again instead of
// failing the request (two processes seeded in the same millisecond draw the same ports).
TEST_F(OrvanLan, ATakenLocalPortIsDrawnAgain) {
  StartPeer();
  uint16_t taken = 0, freePort = 0;
  int holder = ovc_test::listen_loopback(&taken, 1);
  ASSERT_GE(holder, 0);
  int probe = ovc_test::listen_loopback(&freePort, 1);
  ASSERT_GE(probe, 0);
  close(probe);  // free again; the kernel does not hand it out at once
  {
    std::lock_guard<std::mutex> g(gDrawMu);
    gDraws = {taken, taken, freePort};  // a port given back may be drawn again
  }
  CP2PTunnel::SetPortDrawForTest(next_draw);
  COrvanP2PTunnel t;
  Answer a;
  long h = 0;
  ASSERT_NO_FATAL_FAILURE(MapEcho(t, &a, &h));
  EXPECT_EQ(a.port.load(), freePort);
  EchoThrough(freePort, "drawn again");
  close(holder);
  Unmap(t, h);
  t.BackgroundDestroy();
}

TEST_F(OrvanLan, StopDuringTheConnectCancelsItWithoutCallback) {
  StartPeer({"--auth", "silent"});
  COrvanP2PTunnel t;
  ASSERT_TRUE(t.Started());
  Answer a;
  _P2P_REQUEST_INFO_ r = Request(&a, echo);
  long h = t.StartGetIPAndPort(&r);
  ASSERT_GT(h, 0);
  ASSERT_FALSE(peer.WaitFor({"\"auth\""}, 10000).empty());
  EXPECT_EQ(t.StopGetIPAndPort(h), 1);
  // The worker's connect ends well before the 30 s verdict wait, and no callback follows.
  EXPECT_TRUE(wait_until([&] { return t.ConnectedAgents() == 0; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a.calls.load(), 0);
  // The stop and the cancelled worker count the request out once between them.
  EXPECT_TRUE(wait_until([&] { return t.TasksRunning() == 0; }, 10000));
  EXPECT_EQ(t.ConnectedAgents(), 0);
  t.BackgroundDestroy();
}
