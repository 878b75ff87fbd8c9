// Shared by the tests that run OVC sessions and tunnels on loopback against the Python peers
// under tests/sim/ovc: the OVC layer confined to 127.0.0.1, a private working folder, loopback
// TCP sockets, the peers' JSON port fields, the tunnel's test credentials and byte pattern, and
// reliable messages checked at the device peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lan_peer_proc.h"
#include "ovc_state.h"
#include "peer_util.h"

namespace ovc_test {

// The interface list of a machine whose one interface is 127.0.0.1/32.
inline int one_loopback(orvan_net_if_info_t* info) {
  memset(info, 0, sizeof *info);
  info->addr[0] = htonl(0x7F000001u);
  info->mask[0] = 0xFFFFFFFFu;
  return 1;
}

// The OVC layer on loopback only: 127.0.0.1 its one interface, 127.0.0.0/8 its LAN.
inline void use_loopback_lan() {
  ovc_set_interface_source(one_loopback);
  const uint32_t nets[1] = {htonl(0x7F000000u)};
  const int prefixes[1] = {8};
  ovc_set_lan_networks(nets, prefixes, 1);
}

// The machine's own interfaces again, and the default LAN connect time-out and search port.
inline void leave_loopback_lan() {
  ovc_set_interface_source(nullptr);
  ovc_set_lan_networks(nullptr, nullptr, 0);
  OVC_Setup_LANConnection_Timeout(-1);
  OVC_Set_LanSearchPort(32761);
}

// A private working folder for the test (the OVC layer writes its files into the current one).
struct TempCwd {
  TempDir dir;
  std::string old;
  bool Enter() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return false;
    old = buf;
    return chdir(dir.path.c_str()) == 0;
  }
  bool Leave() { return chdir(old.c_str()) == 0; }
};

// A blocking TCP connection to 127.0.0.1:port, optionally with Nagle off; -1 on failure.
inline int connect_loopback(uint16_t port, bool noDelay = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  if (noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A listening socket on 127.0.0.1 at a port the kernel chose, given through *port; -1 on failure.
inline int listen_loopback(uint16_t* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// The number after "key": in a peer's JSON event line; 0 when it is not there.
inline uint16_t json_port(const std::string& line, const char* key) {
  size_t at = line.find(std::string("\"") + key + "\": ");
  return at == std::string::npos ? 0 : (uint16_t)std::stoi(line.substr(at + strlen(key) + 4));
}

// Polls pred every 5 ms until it holds (true) or ms pass (false).
inline bool wait_until(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The user and key the tunnel peers accept, and the 128-byte authentication block carrying them.
constexpr char kTunnelUser[] = "camhost1";
constexpr char kTunnelKey[] = "Kv8 Wendrusq";
inline std::vector<uint8_t> auth_block() {
  std::vector<uint8_t> b(128, 0);
  memcpy(b.data(), kTunnelUser, sizeof kTunnelUser - 1);
  memcpy(b.data() + 64, kTunnelKey, sizeof kTunnelKey - 1);
  return b;
}

// The byte at offset i of the tunnel peers' data pattern.
inline uint8_t pattern_byte(uint64_t i) { return (uint8_t)((i % 65536) * 7); }

// Drives `conns` connections to the loopback port at once: each sends `each` pattern bytes,
// half-closes, and must read back exactly what it sent (an echo service behind the port).
inline void echo_many(uint16_t port, int conns, size_t each) {
  struct Conn {
    int fd;
    size_t sent = 0, got = 0;
    bool shut = false, eof = false;
  };
  std::vector<Conn> cs;
  for (int i = 0; i < conns; ++i) {
    int fd = connect_loopback(port, true);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    cs.push_back(Conn{fd});
  }
  std::vector<uint8_t> out(65536), in(65536);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(i);
  for (size_t done = 0; done < cs.size();) {
    std::vector<pollfd> pf;
    for (Conn& c : cs) pf.push_back({c.fd, (short)((c.eof ? 0 : POLLIN) | (c.shut ? 0 : POLLOUT)), 0});
    ASSERT_GT(poll(pf.data(), pf.size(), 60000), 0) << "transfer stalled";
    done = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
      Conn& c = cs[i];
      if ((pf[i].revents & POLLOUT) && !c.shut) {
        size_t off = c.sent % out.size();
        ssize_t k = send(c.fd, out.data() + off, std::min(each - c.sent, out.size() - off), MSG_NOSIGNAL);
        if (k > 0) c.sent += (size_t)k;
        if (c.sent == each) {
          shutdown(c.fd, SHUT_WR);
          c.shut = true;
        }
      }
      if (pf[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t k = recv(c.fd, in.data(), in.size(), 0);
        if (k > 0) {
          for (ssize_t j = 0; j < k; ++j)
            ASSERT_EQ(in[j], pattern_byte(c.got + j)) << "conn " << i << " at " << c.got + j;
          c.got += (size_t)k;
        } else if (k == 0) {
          c.eof = true;
        }
      }
      if (c.eof) {
        EXPECT_EQ(c.got, each) << "conn " << i;
        ++done;
      }
    }
  }
  for (Conn& c : cs) close(c.fd);
}

// Writes count reliable messages of 200 bytes (a counter, then filler) on the session, waits
// until all are acknowledged, and checks that the device peer (devpeer.py) got them all, in order.
inline void send_reliable_checked(int sid, int count, LanPeer& dev) {
  ovc_set_reliable_resend_limit(1000000);
  std::vector<uint8_t> msg(200, 'g');
  for (int i = 0; i < count;) {
    memcpy(msg.data(), &i, 4);
    int w = OVC_Session_Write_Reliable_NB(sid, msg.data(), (int)msg.size(), 0);
    if (w == 0) ++i;
    else if (w == OVC_ER_QUEUE_FULL) usleep(1000);
    else FAIL() << "write " << w;
  }
  for (int i = 0; i < 120000 && OVC_Reliable_All_MSG_Is_Sent(sid, 0) == 0; ++i) usleep(1000);
  ASSERT_NE(OVC_Reliable_All_MSG_Is_Sent(sid, 0), 0);
  size_t from = dev.Count();
  dev.Send("stats");
  std::string st = dev.WaitFor({"\"stats\""}, 10000, from);
  EXPECT_NE(st.find("\"rel_delivered\": {\"0\": " + std::to_string(count) + "}"), std::string::npos) << st;
  EXPECT_NE(st.find("\"rel_order_ok\": true"), std::string::npos) << st;
}

}  // namespace ovc_test
