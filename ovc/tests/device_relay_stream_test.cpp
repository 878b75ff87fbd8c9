// A device in TCP mode (UDP dropped by the simulator, the login over a server stream) is reached
// through the relay on that stream: it answers a client's announcement (0x0103) there, and the
// relay's open (0x0303) brings up a relayed session on it, but only when it comes on that
// stream. The simulator (tests/sim/ovc/servers.py on loopback) sends the server's messages on
// command and logs, with its own decoder, what the device sends back on the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tcp_mode_device.h"
#include "tcp_stream_setup.h"

int32_t ovc_device_login_state();
void ovc_device_close_connections();

namespace {

const char* kDevUid = "OVCSDKDEVRELAY000001";
const char* kOtherUid = "OVCSDKDEVRELAY000999";

const char* kNet = "127.97.";
std::string server_addr() { return ovc_test::pid_base_addr(kNet) + "2"; }

// A server message fed straight to the handler as if it came on conn over TCP from the first
// P2P server's address (a known server).
void feed_tcp(uint16_t type, const std::vector<uint8_t>& body, TConnection* conn) {
  ovc_test::FeedOnStream(type, body, server_addr(), 21047, conn);
}

std::vector<uint8_t> relay_open_body(uint16_t rid, bool longForm, uint32_t low, uint32_t high) {
  std::vector<uint8_t> b(longForm ? 88 : 56, 0);
  memcpy(b.data(), kDevUid, 20);
  b[20] = (uint8_t)rid, b[21] = (uint8_t)(rid >> 8);
  if (longForm) {
    ovc_put_u32(b.data() + 56, low);
    ovc_put_u32(b.data() + 60, high);
  }
  return b;
}

// The device session (isDevice 1) in the given state, or -1.
int device_session(int state) {
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i)
    if (gSessionInfo[i].state == state && gSessionInfo[i].isDevice == 1 && strncmp(gSessionInfo[i].uid, kDevUid, 20) == 0)
      return i;
  return -1;
}

int wait_device_session(int state, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    int sid = device_session(state);
    if (sid >= 0) return sid;
    usleep(20000);
  }
  return device_session(state);
}

using Conn = ovc_test::UnconnectedStream;

class DeviceRelayStream : public ovc_test::TcpModeDevice {
 protected:
  DeviceRelayStream() : TcpModeDevice(kNet) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TcpModeDevice::SetUp());
    ASSERT_NO_FATAL_FAILURE(LoginOverTcp(kDevUid));
  }
  // A command to the simulator; returns the log position before it.
  size_t Command(const std::string& line) {
    size_t from = srv_.Count();
    srv_.Send(line);
    return from;
  }
};

TEST_F(DeviceRelayStream, AnnouncementInTcpModeIsAnsweredOnTheServerStream) {
  struct Case {
    const char* what;
    const char* args;
    const char* uid;
    const char* result;
    const char* size;
    const char* key;
  };
  const Case cases[] = {
      {"long, own UID", "0x1111 0x2222", kDevUid, "\"result\": 0,", "\"size\": 32,", "\"key\": [4369, 8738],"},
      {"short, own UID", "short 0x77", kDevUid, "\"result\": 0,", "\"size\": 24,", "\"key\": null,"},
      {"long, another UID", "0x3333 0x4444", kOtherUid, "\"result\": -1,", "\"size\": 32,", "\"key\": [13107, 17476],"},
      {"short, another UID", "short 0x78", kOtherUid, "\"result\": -1,", "\"size\": 24,", "\"key\": null,"},
  };
  const size_t start = srv_.Count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent on the device's registration, its stream; the body names the case's UID.
    size_t from = Command(std::string("announce ") + kDevUid + " " + c.args + " uid=" + c.uid);
    ASSERT_NE(srv_.WaitFor({"\"announce_sent\"", "\"tcp\": true"}, 5000, from), "");
    // The answer came back on the stream (UDP does not get through), as the simulator decoded it.
    std::string a = srv_.WaitFor({"\"announce_answer\"", c.uid}, 5000, from);
    ASSERT_NE(a, "");
    for (const char* want : {c.result, c.size, c.key, "\"route\": 20,", "\"tcp\": true"})
      EXPECT_NE(a.find(want), std::string::npos) << want << " in " << a;
  }
  // The own UID's announcements reserved their records: a pre-session for the key, and a
  // connecting device session for the short form.
  RandomID key{0x1111, 0x2222, 0};
  EXPECT_GE(FindPreSessionByRandomID(&key, 2), 0);
  EXPECT_GE(device_session(1), 0);
  // One answer per announcement.
  size_t answers = 0;
  std::vector<std::string> lines = srv_.Lines();
  for (size_t i = start; i < lines.size(); ++i) answers += lines[i].find("\"announce_answer\"") != std::string::npos;
  EXPECT_EQ(answers, 4u);
}

// The relay's open counts only on the device's own server stream; there it brings the session up
// on that stream (TCP relay), a repeated long open is confirmed there, and closing the session
// leaves the stream (the device's login) as it was. Long form, then short form on the same login.
TEST_F(DeviceRelayStream, RelayOpenBringsUpTheSessionOnlyOnTheServerStream) {
  Conn other;
  ASSERT_NE(other.c, nullptr);
  struct Case {
    bool longForm;
    uint16_t rid;
    const char* announce;
    const char* open;
  };
  const Case cases[] = {
      {true, 0x1301, " 0x5151 0x5252", " 4865 0x5151 0x5252"},
      {false, 0x1302, " short 0x99", " 4866 short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.longForm ? "long form" : "short form");
    size_t from = Command(std::string("announce ") + kDevUid + c.announce);
    ASSERT_NE(srv_.WaitFor({"\"announce_answer\"", "\"result\": 0,"}, 5000, from), "");
    // Same body from a known server's address, on another stream: refused, the record waits on.
    feed_tcp(0x0303, relay_open_body(c.rid, c.longForm, 0x5151, 0x5252), other.c);
    EXPECT_LT(device_session(2), 0);
    RandomID key{0x5151, 0x5252, 0};
    if (c.longForm) EXPECT_GE(FindPreSessionByRandomID(&key, 2), 0);
    else EXPECT_GE(device_session(1), 0);

    from = Command(std::string("relay-open ") + kDevUid + c.open);
    ASSERT_NE(srv_.WaitFor({"\"relay_open_sent\"", "\"tcp\": true"}, 5000, from), "");
    int sid = wait_device_session(2, 5000);
    ASSERT_GE(sid, 0);
    TConnection* stream = nullptr;
    {
      OvcSessionLockGuard g;
      const SessionInfo& s = gSessionInfo[sid];
      EXPECT_EQ(s.tcpState, 18);
      EXPECT_EQ(s.sendPathType, 3);
      EXPECT_EQ(s.connectMode, 1);
      EXPECT_EQ(s.relayRandomId, c.rid);
      EXPECT_EQ(s.tcpRelayConn, s.sendConn);
      stream = s.sendConn;
    }
    ASSERT_TRUE(ovc_device_is_server_stream(stream));

    // Opened once more: the long form is confirmed on the stream (device route 0x14, the
    // session's key); the short form is known by its relay ID and ignored.
    from = Command(std::string("relay-open ") + kDevUid + c.open);
    if (c.longForm) {
      std::string confirm = srv_.WaitFor({"\"relay_confirm\""}, 5000, from);
      ASSERT_NE(confirm, "");
      for (const char* want : {"\"relay\": 4865,", "\"key\": [20817, 21074],", "\"size\": 28,", "\"route\": 20,", "\"tcp\": true"})
        EXPECT_NE(confirm.find(want), std::string::npos) << want << " in " << confirm;
    } else {
      ASSERT_NE(srv_.WaitFor({"\"relay_open_sent\""}, 5000, from), "");
      EXPECT_EQ(srv_.WaitFor({"\"relay_confirm\""}, 500, from), "");
    }
    int again = -1;
    {
      OvcSessionLockGuard g;
      for (int i = 0; i < gSessionTableSize; ++i)
        if (i != sid && gSessionInfo[i].state == 2 && gSessionInfo[i].isDevice == 1) again = i;
    }
    EXPECT_EQ(again, -1) << "a second session for one relay";

    // Handed to the application, then closed: the close goes out on the stream, which stays the
    // device's server stream, open.
    EXPECT_EQ(OVC_Listen(5000), sid);
    from = srv_.Count();
    OVC_Session_Close(sid);
    std::string closed = srv_.WaitFor({"\"relay_unknown\"", "\"tcp\": true"}, 5000, from);
    EXPECT_NE(closed, "");
    EXPECT_NE(closed.find(std::to_string(c.rid)), std::string::npos) << closed;
    usleep(500000);
    EXPECT_TRUE(ovc_device_is_server_stream(stream));
    EXPECT_EQ(srv_.WaitFor({"\"tcp_close\""}, 10, from), "");
    EXPECT_EQ(ovc_device_login_state(), 8);
  }
}

// At the module's end the server stream is destroyed before the sessions are released: a session
// it carried lets go of it first, so nothing sends on freed memory in between.
TEST_F(DeviceRelayStream, ClosingTheConnectionsLeavesNoSessionOnTheDestroyedStream) {
  size_t from = Command(std::string("announce ") + kDevUid + " 0x6161 0x6262");
  ASSERT_NE(srv_.WaitFor({"\"announce_answer\"", "\"result\": 0,"}, 5000, from), "");
  from = Command(std::string("relay-open ") + kDevUid + " 4867 0x6161 0x6262");
  ASSERT_NE(srv_.WaitFor({"\"relay_open_sent\"", "\"tcp\": true"}, 5000, from), "");
  int sid = wait_device_session(2, 5000);
  ASSERT_GE(sid, 0);
  TConnection* stream;
  {
    OvcSessionLockGuard g;
    stream = gSessionInfo[sid].sendConn;
  }
  ASSERT_TRUE(ovc_device_is_server_stream(stream));

  ovc_device_close_connections();
  OvcSessionLockGuard g;
  const SessionInfo& s = gSessionInfo[sid];
  EXPECT_EQ(s.state, 2) << "the session itself waits for the module's release";
  for (TConnection* c : {s.sendConn, s.relayConn, s.tcpRelayConn, s.p2pConn, s.lanConn}) EXPECT_NE(c, stream);
}

// Not logged in: the own UID and the TCP mode are set by hand. The answer goes over UDP to the
// announcing server unless the device is in TCP mode; in TCP mode without a server stream nothing
// is sent at all.
class DeviceAnnounceAnswer : public ::testing::Test {
 protected:
  std::string master() { return "127.98." + std::to_string(getpid() % 200 + 20) + ".1"; }
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10240);
    inet_pton(AF_INET, master().c_str(), &a.sin_addr);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(OVC_Initialize_Internal(0, master().c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    ASSERT_EQ(ovc_open_udp_socket(), 0);
    ASSERT_NE(gUdpConn, nullptr);
    memcpy(gLocalUid, kDevUid, 20);
  }
  void TearDown() override {
    gTcpMode = false;
    memset(gLocalUid, 0, sizeof gLocalUid);
    OVC_DeInitialize();
    if (fd_ >= 0) close(fd_);
  }
  // Receives one datagram within ms; its unscrambled bytes, or empty.
  std::vector<uint8_t> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    OvcReceived r;
    if (n <= 0 || ovc_unscramble_datagram(buf, (size_t)n, &r) != 0) return {};
    return std::vector<uint8_t>(r.bytes, r.bytes + r.size);
  }
  int fd_ = -1;
};

TEST_F(DeviceAnnounceAnswer, GoesOverUdpOnlyOutsideTcpMode) {
  for (bool tcpMode : {false, true}) {
    SCOPED_TRACE(tcpMode ? "TCP mode, no stream" : "UDP");
    gTcpMode = tcpMode;
    ovc_device_set_server_stream(nullptr, nullptr, 0);
    uint32_t low = tcpMode ? 0xA1 : 0xA2;
    std::vector<uint8_t> b(28, 0);
    memcpy(b.data(), kDevUid, 20);
    ovc_put_u32(b.data() + 20, low);
    ovc_put_u32(b.data() + 24, 0xB0);
    OVC_Head h{};
    h.magic = OVC_HEAD_MAGIC;
    h.type = 0x0103;
    h.tag = 20;
    h.length = 28;
    std::string m = master();
    ovc_netaddr_t from;
    ovc_text_to_netaddr(m.c_str(), htons(10240), &from);
    ASSERT_TRUE(ovc_server_packet(h, b.data(), 28, m.c_str(), htons(10240), gUdpConn, 0, from));
    // The record is reserved either way.
    RandomID key{low, 0xB0, 0};
    EXPECT_GE(FindPreSessionByRandomID(&key, 2), 0);
    std::vector<uint8_t> got = Receive(tcpMode ? 500 : 5000);
    if (tcpMode) {
      EXPECT_TRUE(got.empty()) << "an answer went over UDP in TCP mode";
      continue;
    }
    ASSERT_EQ(got.size(), 16u + 32u);
    OVC_Head r = ovc_head_read(got.data());
    EXPECT_EQ(r.type, 0x0103);
    EXPECT_EQ(r.route, 0x14);
    EXPECT_EQ(r.length, 32);
    EXPECT_EQ(r.randomId, 0);
    EXPECT_EQ(memcmp(got.data() + 16, kDevUid, 20), 0);
    EXPECT_EQ(ovc_get_u32(got.data() + 36), 0u);
    EXPECT_EQ(ovc_get_u32(got.data() + 40), low);
    EXPECT_EQ(ovc_get_u32(got.data() + 44), 0xB0u);
  }
}

}  // namespace
