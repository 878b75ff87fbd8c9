// The tunnel session against the independent device peer (tests/sim/ovc/tnlpeer.py) and
// against this library's own server side, over a TCP stream on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tunnel/tnl_auth.h"
#include "Tunnel/tnl_session.h"
#include "Tunnel/tnl_stream.h"
#include "lan_peer_proc.h"
#include "loopback_lan.h"

namespace {

using ovc_test::auth_block;
using ovc_test::echo_many;
using ovc_test::json_port;
using ovc_test::pattern_byte;
using ovc_test::wait_until;

// The clients here send small requests and wait for their answers: Nagle off.
int connect_loopback(uint16_t port) { return ovc_test::connect_loopback(port, true); }

// A local "mapping": accepts connections on a loopback port and hands each to the session as
// a channel toward the given device port.
struct LocalMapping {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread t;
  LocalMapping(tnl::TunnelSession* s, uint16_t devicePort) {
    lfd = ovc_test::listen_loopback(&port, 512);
    t = std::thread([this, s, devicePort] {
      while (!stop.load()) {
        pollfd pf{lfd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) s->OpenChannel(fd, 0x7F000001, devicePort);
      }
    });
  }
  ~LocalMapping() {
    stop.store(true);
    t.join();
    close(lfd);
  }
};

struct PeerSession {
  ovc_test::LanPeer peer;
  uint16_t echo = 0, source = 0;
  std::unique_ptr<tnl::TcpStream> stream;
  std::unique_ptr<tnl::TunnelSession> session;

  bool Start(const std::vector<std::string>& args) {
    if (!peer.Start(args, {}, "tnlpeer.py")) return false;
    std::string svc = peer.WaitFor({"services"}, 5000);
    echo = json_port(svc, "echo");
    source = json_port(svc, "source");
    int fd = connect_loopback(peer.port());
    if (fd < 0) return false;
    stream.reset(new tnl::TcpStream(fd));
    return echo && source;
  }
  bool Run(const tnl::SessionConfig& cfg = {}) {
    session.reset(new tnl::TunnelSession(stream.get(), cfg));
    return session->Start();
  }
};

}  // namespace

TEST(TnlAgent, AuthenticationVerdicts) {
  struct Case {
    const char* mode;
    int rc;
    int result;
  } cases[] = {
      {"accept", 0, 0},
      {"accept=7", 0, 7},
      {"reject=-5", -30008, -5},
      {"silent", -30006, 0},
  };
  for (const Case& c : cases) {
    PeerSession p;
    ASSERT_TRUE(p.Start({"--auth", c.mode})) << c.mode;
    std::vector<uint8_t> auth = auth_block();
    int result = 99;
    EXPECT_EQ(tnl::AgentAuthenticate(*p.stream, auth.data(), (int)auth.size(), &result, 500),
              c.rc) << c.mode;
    EXPECT_EQ(result, c.result) << c.mode;
    std::string seen = p.peer.WaitFor({"\"auth\""}, 5000);
    EXPECT_NE(seen.find("\"n\": 128"), std::string::npos) << seen;
    EXPECT_NE(seen.find(ovc_test::kTunnelKey), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"version\": 50398506"), std::string::npos) << seen;
  }
  PeerSession p;
  ASSERT_TRUE(p.Start({}));
  std::vector<uint8_t> big(1001, 1);
  EXPECT_EQ(tnl::AgentAuthenticate(*p.stream, big.data(), 1001, nullptr, 500), -30021);
  EXPECT_EQ(tnl::AgentAuthenticate(*p.stream, nullptr, 5, nullptr, 500), -30021);
}

TEST(TnlAgent, TwoHundredFiftySixChannelsCarry64MiBEachWayThroughTheDevicePeer) {
  PeerSession p;
  ASSERT_TRUE(p.Start({}));
  ASSERT_EQ(tnl::AgentAuthenticate(*p.stream, nullptr, 0, nullptr, 5000), 0);
  tnl::SessionConfig cfg;
  cfg.quarantineMs = 0;
  ASSERT_TRUE(p.Run(cfg));
  LocalMapping map(p.session.get(), p.echo);
  echo_many(map.port, 256, 256 * 1024);
  EXPECT_TRUE(p.session->InUse());
  EXPECT_EQ(p.session->Stats().bytesToStream.load(), 64ull << 20);
  EXPECT_EQ(p.session->Stats().bytesToSockets.load(), 64ull << 20);
  EXPECT_EQ(p.session->Stats().overflowCloses.load(), 0u);
  p.session->Stop();
}

TEST(TnlAgent, SlowReaderIsPausedAndResumedWithoutLoss) {
  const size_t total = 16u << 20;
  PeerSession p;
  ASSERT_TRUE(p.Start({"--source-bytes", std::to_string(total)}));
  ASSERT_EQ(tnl::AgentAuthenticate(*p.stream, nullptr, 0, nullptr, 5000), 0);
  // On a busy machine the Python peer's pump thread can send megabytes over loopback before
  // its reader thread gets to the pause: room for them here, since this case is about pause
  // and resume (the limit has a case of its own, a peer that ignores the pause).
  tnl::SessionConfig cfg;
  cfg.bufferLimit = 64u << 20;
  ASSERT_TRUE(p.Run(cfg));
  LocalMapping map(p.session.get(), p.source);
  int fd = connect_loopback(map.port);
  ASSERT_GE(fd, 0);
  int small = 16384;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Read nothing until the agent has had to pause the device.
  ASSERT_TRUE(wait_until([&] { return p.session->Stats().pausesSent.load() >= 1; }, 20000));
  EXPECT_FALSE(p.peer.WaitFor({"\"pause\""}, 10000).empty());
  std::vector<uint8_t> in(65536);
  size_t got = 0;
  for (;;) {
    ssize_t k = recv(fd, in.data(), in.size(), 0);
    if (k <= 0) break;
    for (ssize_t j = 0; j < k; ++j) ASSERT_EQ(in[j], pattern_byte(got + j)) << got + j;
    got += (size_t)k;
  }
  EXPECT_EQ(got, total);
  EXPECT_GE(p.session->Stats().resumesSent.load(), 1u);
  // Each pause is followed by one resume, except a last one that the channel's end makes moot.
  EXPECT_LE(p.session->Stats().pausesSent.load() - p.session->Stats().resumesSent.load(), 1u);
  EXPECT_FALSE(p.peer.WaitFor({"\"resume\""}, 10000).empty());
  EXPECT_EQ(p.session->Stats().overflowCloses.load(), 0u);
  close(fd);
}

TEST(TnlAgent, OpenFromTheDeviceIsRefused) {
  PeerSession p;
  ASSERT_TRUE(p.Start({}));
  ASSERT_EQ(tnl::AgentAuthenticate(*p.stream, nullptr, 0, nullptr, 5000), 0);
  ASSERT_TRUE(p.Run());
  // A listener the device asks the agent to reach: nothing may connect to it.
  uint16_t port;
  int lfd = ovc_test::listen_loopback(&port, 512);
  p.peer.Send("open 200 " + std::to_string(port));
  EXPECT_FALSE(p.peer.WaitFor({"\"refused\"", "\"c\": 200"}, 10000).empty());
  EXPECT_EQ(p.session->Stats().opensRefused.load(), 1u);
  pollfd pf{lfd, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 0);
  EXPECT_EQ(p.session->OpenChannels(), 0);
  close(lfd);
}

TEST(TnlAgent, LocalClientsVanishingMidTransferLeaveTheSessionServing) {
  PeerSession p;
  ASSERT_TRUE(p.Start({"--source-bytes", std::to_string(8 << 20)}));
  ASSERT_EQ(tnl::AgentAuthenticate(*p.stream, nullptr, 0, nullptr, 5000), 0);
  // Default quarantine: a channel number is not reused while the device may still send for
  // its previous connection.
  ASSERT_TRUE(p.Run());
  {
    LocalMapping src(p.session.get(), p.source);
    for (int i = 0; i < 8; ++i) {
      int fd = connect_loopback(src.port);
      std::vector<uint8_t> in(100000);
      ASSERT_GT(recv(fd, in.data(), in.size(), MSG_WAITALL), 0);
      linger lg{1, 0};  // reset, not a clean end
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(fd);
    }
  }
  ASSERT_TRUE(wait_until([&] { return p.session->OpenChannels() == 0; }, 20000));
  EXPECT_TRUE(p.session->InUse());
  LocalMapping echo(p.session.get(), p.echo);
  echo_many(echo.port, 4, 100000);
}

// This library's own server side serves the agent: authentication with the application's
// verdict, then channels connected on the device side to the peer's echo service.
static int accept_if_key(const P2PTunnelAuthInfo* info, void* user) {
  auto* seen = static_cast<std::string*>(user);
  *seen = std::string((const char*)info->data + 64, strlen(ovc_test::kTunnelKey));
  return info->dataLength == 128 && *seen == ovc_test::kTunnelKey ? 3 : -5;
}

TEST(TnlAgent, AgentAndServerOfThisLibraryCarryEchoTraffic) {
  PeerSession p;  // only for its echo service
  ASSERT_TRUE(p.Start({}));
  uint16_t port;
  int lfd = ovc_test::listen_loopback(&port, 512);
  for (int reject = 0; reject < 2; ++reject) {
    int afd = connect_loopback(port);
    int sfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    tnl::TcpStream agentStream(afd), serverStream(sfd);
    std::string seen;
    P2PTunnelAuthInfo who{};
    std::thread srv([&] {
      int rc = tnl::ServerAuthenticate(serverStream, accept_if_key, &seen, who, 5000);
      EXPECT_EQ(rc, reject ? 1 : 0);
    });
    std::vector<uint8_t> auth = auth_block();
    if (reject) auth[64] = 'X';
    int result = 0;
    int rc = tnl::AgentAuthenticate(agentStream, auth.data(), 128, &result, 5000);
    srv.join();
    if (reject) {
      EXPECT_EQ(rc, -30008);
      EXPECT_EQ(result, -5);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(result, 3);
    tnl::SessionConfig scfg;
    scfg.role = tnl::Role::kServer;
    tnl::TunnelSession server(&serverStream, scfg);
    tnl::TunnelSession agent(&agentStream, tnl::SessionConfig{});
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(agent.Start());
    LocalMapping map(&agent, p.echo);
    echo_many(map.port, 64, 1 << 20);
    // A channel toward a closed port is answered with a close: the local client sees its end.
    uint16_t deadPort;
    int dead = ovc_test::listen_loopback(&deadPort, 512);
    close(dead);
    LocalMapping deadMap(&agent, deadPort);
    int fd = connect_loopback(deadMap.port);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
    agent.Stop();
    server.Stop();
  }
  close(lfd);
}

// A device that ignores the pause: once the channel's buffer reaches its limit the channel
// is closed toward both sides, and the session goes on.
TEST(TnlAgent, PeerIgnoringPauseLosesItsChannelNotTheSession) {
  uint16_t port;
  int lfd = ovc_test::listen_loopback(&port, 512);
  int afd = connect_loopback(port);
  int dev = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  tnl::TcpStream stream(afd);
  tnl::SessionConfig cfg;
  cfg.bufferLimit = 256 * 1024;
  cfg.lowMark = 40000;
  cfg.highMark = 50000;
  tnl::TunnelSession agent(&stream, cfg);
  ASSERT_TRUE(agent.Start());
  LocalMapping map(&agent, 9);
  int local = connect_loopback(map.port);
  int small = 4096;
  setsockopt(local, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  uint8_t open[20];
  ASSERT_EQ(recv(dev, open, 20, MSG_WAITALL), 20);
  EXPECT_EQ(open[0], tnl::kOpen);
  const uint8_t c = open[1];
  std::vector<uint8_t> data = tnl::make_msg(tnl::kData, c, std::vector<uint8_t>(8192, 0x41).data(), 8192);
  // Keep sending far past the limit, reading (and ignoring) what the agent says meanwhile.
  std::vector<uint8_t> said;
  std::thread drain([&] {
    uint8_t b[4096];
    for (;;) {
      ssize_t k = recv(dev, b, sizeof b, 0);
      if (k <= 0) break;
      said.insert(said.end(), b, b + k);
    }
  });
  // The kernel buffers toward the local client take some megabytes before the channel's own
  // buffer fills; send until the agent gives up on the channel.
  for (int i = 0; i < 8000 && agent.Stats().overflowCloses.load() == 0; ++i)
    if (send(dev, data.data(), data.size(), MSG_NOSIGNAL) != (ssize_t)data.size()) break;
  EXPECT_TRUE(wait_until([&] { return agent.Stats().overflowCloses.load() == 1; }, 10000));
  EXPECT_GE(agent.Stats().pausesSent.load(), 1u);
  EXPECT_TRUE(agent.InUse());
  EXPECT_EQ(agent.OpenChannels(), 0);
  agent.Stop();
  shutdown(dev, SHUT_RDWR);
  drain.join();
  close(dev);
  close(local);
  // What the agent said: an open, a pause, a close for the channel.
  std::vector<uint8_t> pause = {tnl::kPause, c, 0, 0}, closeMsg = {tnl::kClose, c, 0, 0};
  EXPECT_NE(std::search(said.begin(), said.end(), pause.begin(), pause.end()), said.end());
  EXPECT_NE(std::search(said.begin(), said.end(), closeMsg.begin(), closeMsg.end()), said.end());
}
