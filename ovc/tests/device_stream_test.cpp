// The device's stream to a server of its group (TCP mode, UDP dropped by the simulator): a cut
// stream is replaced at once, and when every server refuses, the device tries again one retry
// period later. Against tests/sim/ovc/servers.py on loopback; the retry period is shortened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tcp_mode_device.h"

void ovc_set_custom_master_names(const char* const names[4]);
int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet);
int32_t ovc_device_login_state();

namespace {

const char* kDevUid = "OVCSDKDEVSTR00000001";

class DeviceServerStream : public ovc_test::TcpModeDevice {
 protected:
  DeviceServerStream() : TcpModeDevice("127.95.") {}
  void TearDown() override {
    TcpModeDevice::TearDown();
    ovc_set_server_retry_ms(0);
  }
  // A P2P server (not the master) took a stream: "server": 0 or 1.
  std::string WaitServerAccept(int ms, size_t from) {
    std::string a = srv_.WaitFor({"\"tcp_accept\"", "\"server\": 0"}, ms, from);
    return a.empty() ? srv_.WaitFor({"\"tcp_accept\"", "\"server\": 1"}, 10, from) : a;
  }
};

TEST_F(DeviceServerStream, CutStreamIsReplacedAtOnceAndCarriesTheRegistration) {
  LoginOverTcp(kDevUid);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t from = srv_.Count();
    srv_.Send("tcp-cut");
    // The chosen stream (and a losing attempt the simulator has not seen closed yet) is cut.
    std::string cut = srv_.WaitFor({"\"tcp_cut\""}, 5000, from);
    ASSERT_NE(cut, "");
    ASSERT_EQ(cut.find("\"count\": 0"), std::string::npos) << cut;
    // A new stream well before the 300 s retry, and the next registration arrives on it.
    EXPECT_NE(WaitServerAccept(10000, from), "");
    EXPECT_NE(srv_.WaitFor({"\"register\"", kDevUid}, 10000, from), "");
  }
  EXPECT_EQ(ovc_device_login_state(), 8);
}

TEST_F(DeviceServerStream, RefusingServersAreTriedAgainAfterTheRetryPeriod) {
  const uint32_t kRetryMs = 2000;
  ovc_set_server_retry_ms(kRetryMs);
  LoginOverTcp(kDevUid);
  size_t from = srv_.Count();
  auto t0 = std::chrono::steady_clock::now();
  // The stream is cut and every server refuses: the immediate re-run fails, the retry waits.
  srv_.Send("tcp-servers off");
  ASSERT_NE(srv_.WaitFor({"\"tcp_servers\"", "false"}, 5000, from), "");
  usleep(200000);
  srv_.Send("tcp-servers on");
  ASSERT_NE(srv_.WaitFor({"\"tcp_servers\"", "true"}, 5000, from), "");
  std::string a = WaitServerAccept(20000, from);
  ASSERT_NE(a, "");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Nothing but the retry task reconnects: not before half its period (a wide margin below).
  EXPECT_GE(waited, kRetryMs / 2);
  EXPECT_NE(srv_.WaitFor({"\"register\"", kDevUid}, 10000, from), "");
  // One retry that succeeded: one attempt per server of the group (two), and no more.
  usleep(1000000);
  size_t accepts = 0;
  std::vector<std::string> lines = srv_.Lines();
  for (size_t i = from; i < lines.size(); ++i)
    accepts += lines[i].find("\"tcp_accept\"") != std::string::npos && lines[i].find("\"server\": \"master\"") == std::string::npos;
  EXPECT_EQ(accepts, 2u);
}

// Binds a plain UDP socket (no address reuse) on any address at port; -1 when that fails.
int bind_exclusive(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The application's own master names: one name stands for the simulator's master, any other
// name resolves to nothing.
ovc_host_list_t* one_address(const char* text) {
  auto* l = static_cast<ovc_host_list_t*>(calloc(1, sizeof(ovc_host_list_t)));
  orv_mutex_init(&l->mutex, "custom_list");
  if (text) {
    auto* n = static_cast<ovc_host_node_t*>(calloc(1, sizeof(ovc_host_node_t)));
    ovc_netaddr_put_content(text, 0, &n->addr);
    n->prev = n->next = n;
    l->head = n;
    l->count = 1;
  }
  return l;
}
std::string* gCustomTarget = nullptr;
int custom_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  if (std::string(name) != "own-master.test") return -2;
  *first = one_address(gCustomTarget->c_str());
  *second = one_address(nullptr);
  return 0;
}

TEST_F(DeviceServerStream, SilentMastersGiveWayToTheApplicationsOwnMasters) {
  struct Case {
    const char* name;
    int code;
    bool tcp;
  };
  const Case cases[] = {
      {"own-master.test", 0, false},  // resolved: the login goes on over UDP to that master
      {"nowhere.test", OVC_ER_MASTER_UNRESOLVED, false},
  };
  std::string target = master_addr();
  gCustomTarget = &target;
  ovc_set_master_lookup(custom_lookup);
  size_t from = srv_.Count();
  srv_.Send("mode normal");
  ASSERT_NE(srv_.WaitFor({"\"mode\"", "normal"}, 5000, from), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVC_DeInitialize();
    // The given master is an address where nothing answers.
    ASSERT_EQ(OVC_Initialize_Internal(0, (base_addr() + "9").c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    const char* names[4] = {c.name, "", "", ""};
    ovc_set_custom_master_names(names);
    from = srv_.Count();
    EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), c.code);
    EXPECT_EQ(gTcpMode.load(), c.tcp);
    if (c.code == 0) {
      EXPECT_NE(srv_.WaitFor({"\"query\"", kDevUid, "\"own\": true"}, 1000, from), "");
      EXPECT_EQ(ovc_device_login_state(), 8);
      char host[128] = {};
      uint16_t port = 0;
      ASSERT_TRUE(ovc_master_entry(0, host, sizeof host, &port));
      EXPECT_EQ(std::string(host), target);
      EXPECT_EQ(ntohs(port), 10240);
    }
  }
  ovc_set_custom_master_names(nullptr);
  ovc_set_master_lookup(nullptr);
}

TEST_F(DeviceServerStream, LoginOpensTheLanSearchSocketAndAFailureEndsTheLogin) {
  const uint16_t port = (uint16_t)(42000 + getpid() % 20000);
  ASSERT_EQ(OVC_Set_LanSearchPort(port), 0);
  // The port held by a socket that shares nothing: -6, and the next login may start.
  int holder = bind_exclusive(port);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(OVC_Device_Login(kDevUid, "name", "password"), OVC_ER_SOCKET);
  EXPECT_EQ(gLanSearchConn, nullptr);
  EXPECT_FALSE(gLoginCalled.load());
  close(holder);
  LoginOverTcp(kDevUid);
  // The device holds the port now; it lets it go with the module.
  EXPECT_NE(gLanSearchConn, nullptr);
  EXPECT_LT(bind_exclusive(port), 0);
  OVC_DeInitialize();
  int again = bind_exclusive(port);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  OVC_Set_LanSearchPort(32761);
}

}  // namespace
