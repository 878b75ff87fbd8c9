// The device login beyond plain UDP, against tests/sim/ovc/servers.py on loopback with its TCP
// masters and servers: the login over TCP when UDP goes unanswered, the non-blocking login's
// states, the codes when nothing answers, the fallback servers, the daily own-group query and
// the renewal of the UDP socket. Long periods run on a scaled clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp_mode_device.h"
// after the fixture's header, which brings what this one needs
#include "ovc_wakeup.h"
#include "state_calls.h"

void ovc_set_device_daily_ms(uint32_t dayMs, uint32_t queryMs);
int32_t ovc_device_login_state();

namespace {

const char* kDevUid = "OVCSDKDEVTCP00000001";

// The renewal changes the port on the task thread, under the session lock.
uint16_t local_port() {
  OvcSessionLockGuard g;
  return gLocalUdpPort;
}

using States = ovc_test::StateCalls;
constexpr auto on_state = ovc_test::StateCalls::Record;

// A listener whose accept queue is full (backlog 0, one connection waiting in it): it drops
// further connection requests. Port 0 takes any; the address it got is in a.
struct FullListener {
  int l = -1;
  int filler = -1;
  sockaddr_in a{};
  ~FullListener() {
    if (filler >= 0) close(filler);
    if (l >= 0) close(l);
  }
  void Open(const std::string& addr, uint16_t port = 0) {
    l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
};

// The servers answer over UDP and TCP; each test sets the module up itself (Init) and may
// change the servers' mode.
class DeviceTcp : public ovc_test::TcpModeDevice {
 protected:
  DeviceTcp() : TcpModeDevice("127.94.", {"--tcp"}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServers());
    ovc_set_device_time_scale(10);
  }
  void TearDown() override {
    TcpModeDevice::TearDown();
    ovc_set_device_daily_ms(0, 0);
    ovc_set_fallback_servers(nullptr, 0);
  }
  std::string dead_addr() const { return base_addr() + "9"; }  // nothing listens there
  void Init(const std::string& master) {
    OVC_DeInitialize();
    ASSERT_EQ(OVC_Initialize_Internal(0, master.c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
  }
  void Mode(const char* mode) {
    size_t from = srv_.Count();
    srv_.Send(std::string("mode ") + mode);
    ASSERT_NE(srv_.WaitFor({"\"mode\"", mode}, 5000, from), "");
  }
  bool WaitState(int state, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
      if (ovc_device_login_state() == state) return true;
      usleep(20000);
    }
    return ovc_device_login_state() == state;
  }
  size_t CountLines(const std::vector<std::string>& texts, size_t from = 0) {
    std::vector<std::string> lines = srv_.Lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i)
      n += std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return lines[i].find(t) != std::string::npos; });
    return n;
  }
};

TEST_F(DeviceTcp, LogsInOverTcpWhenUdpGoesUnanswered) {
  Init(master_addr());
  Mode("udp-blocked");
  size_t from = srv_.Count();
  ASSERT_EQ(OVC_Device_Login(kDevUid, "name", "password"), 0);
  EXPECT_TRUE(gTcpMode.load());
  EXPECT_EQ(gNatType, 10u);
  EXPECT_NE(srv_.WaitFor({"\"tcp_accept\"", "\"server\": \"master\"", "\"port\": 21047"}, 1000, from), "");
  EXPECT_NE(srv_.WaitFor({"\"query\"", kDevUid, "\"own\": true"}, 1000, from), "");
  // The registration goes over the stream to a server of the group, which acknowledges it there.
  EXPECT_NE(srv_.WaitFor({"\"tcp_accept\"", "\"port\": 21047", "\"server\": "}, 1000, from), "");
  EXPECT_NE(srv_.WaitFor({"\"register\"", kDevUid, "\"size\": 272"}, 5000, from), "");
  EXPECT_TRUE(WaitState(8, 5000)) << ovc_device_login_state();
  uint32_t flags = 0;
  OVC_Get_Login_Info(&flags);
  EXPECT_EQ(flags & 7u, 7u);
}

TEST_F(DeviceTcp, KeepAliveEntriesAreRefusedWhenTheRegistrationGoesOverTcp) {
  Init(master_addr());
  Mode("udp-blocked");
  OVC_WakeUp_Init();
  ASSERT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), 0);
  ASSERT_TRUE(gTcpMode.load());
  KeepAliveEntry* e = nullptr;
  int32_t n = -1;
  // The companion cannot replay a registration that went over a stream.
  EXPECT_EQ(OVC_WakeUp_Get_KeepAlivePacket(&e, &n), -65);
  EXPECT_EQ(n, -1);
  OVC_WakeUp_DeInit(nullptr);
}

struct NbCase {
  const char* mode;
  std::vector<int> states;
  int lastResult;
};

TEST_F(DeviceTcp, NonBlockingLoginReportsEveryState) {
  const NbCase cases[] = {
      {"normal", {1, 2, 4, 8}, 0},
      {"udp-blocked", {1, 2, 4, 8}, 0},
      {"udp-blocked-tcp-silent", {1, 2, -1}, OVC_ER_MASTER_SILENT},
      {"refuse-uid", {1, 2, -1}, OVC_ER_INVALID_UID},
      {"silent-register", {1, 2, 4, 16}, 0},
  };
  for (const NbCase& c : cases) {
    SCOPED_TRACE(c.mode);
    Init(master_addr());
    Mode(c.mode);
    States st;
    ASSERT_EQ(OVC_Device_LoginNB(kDevUid, "name", "password", on_state, &st), 0);
    // A second login while one runs changes nothing and calls nothing back.
    States other;
    EXPECT_EQ(OVC_Device_LoginNB(kDevUid, nullptr, nullptr, on_state, &other), OVC_ER_LOGIN_STARTED);
    int last = c.states.back();
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> g(st.mu);
        if (!st.seen.empty() && st.seen.back().first == last) break;
      }
      usleep(20000);
    }
    std::lock_guard<std::mutex> g(st.mu);
    std::vector<int> got;
    for (auto& p : st.seen) got.push_back(p.first);
    EXPECT_EQ(got, c.states);
    if (!st.seen.empty()) EXPECT_EQ(st.seen.back().second, c.lastResult);
    EXPECT_TRUE(other.seen.empty());
  }
}

struct NoAnswerCase {
  const char* what;
  bool deadMaster;  // nothing listens at the master address at all
  const char* mode;
  int code;
};

TEST_F(DeviceTcp, NothingAnsweringEndsTheLoginWithItsCode) {
  const NoAnswerCase cases[] = {
      {"masters take TCP but stay silent", false, "udp-blocked-tcp-silent", OVC_ER_MASTER_SILENT},
      {"no master over UDP or TCP, no fallback server", true, "normal", OVC_ER_NO_SERVER},
  };
  for (const NoAnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Init(c.deadMaster ? dead_addr() : master_addr());
    Mode(c.mode);
    EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), c.code);
    EXPECT_EQ(ovc_device_login_state(), -1);
  }
}

TEST_F(DeviceTcp, UnresolvedMastersTellNoNamesFromNoNetwork) {
  struct Case {
    const char* what;
    std::string fallback;
    std::string second;
    int code;
  };
  // The simulator's master takes TCP on port 80: a reachable fallback server.
  const Case cases[] = {
      {"a fallback server answers", master_addr(), "", OVC_ER_MASTER_UNRESOLVED},
      {"no fallback server answers", dead_addr(), "", OVC_ER_NO_SERVER},
      // One refusal is not the end of the test while another server may still answer.
      {"the first refuses, the second answers", dead_addr(), master_addr(), OVC_ER_MASTER_UNRESOLVED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OVC_DeInitialize();
    ASSERT_EQ(OVC_Initialize2(0), 0);  // no master names: nothing resolves
    const char* hosts[4] = {c.fallback.c_str(), c.second.empty() ? nullptr : c.second.c_str(), nullptr, nullptr};
    ovc_set_fallback_servers(hosts, 80);
    EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), c.code);
    States st;
    ASSERT_EQ(OVC_Device_LoginNB(kDevUid, nullptr, nullptr, on_state, &st), 0);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> g(st.mu);
        if (!st.seen.empty() && st.seen.back().first == -1) break;
      }
      usleep(20000);
    }
    std::lock_guard<std::mutex> g(st.mu);
    ASSERT_FALSE(st.seen.empty());
    EXPECT_EQ(st.seen.back(), std::make_pair(-1, c.code));
  }
}

// A fallback attempt that fails inside its own set-up is counted once: counted twice it would
// leave the test believing nothing is pending while a slower server is still connecting.
TEST_F(DeviceTcp, FallbackSetupFailureDoesNotEndTheWaitForOthers) {
  // A listener whose accept queue is full drops further connection requests, so the second
  // fallback server answers only after the client's first retransmission (about 1 s).
  std::string slow = base_addr() + "7";
  FullListener full;
  ASSERT_NO_FATAL_FAILURE(full.Open(slow));
  std::thread release([l = full.l] {
    usleep(300000);
    int c = accept(l, nullptr, nullptr);
    if (c >= 0) close(c);
  });
  OVC_DeInitialize();
  ASSERT_EQ(OVC_Initialize2(0), 0);  // no master names: nothing resolves
  ovc_set_device_time_scale(100);      // the fallback test waits its full 10 s
  // A TCP connect to a multicast address fails in the route lookup, before any packet is made.
  const char* hosts[4] = {"224.0.0.1", slow.c_str(), nullptr, nullptr};
  ovc_set_fallback_servers(hosts, ntohs(full.a.sin_port));
  EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), OVC_ER_MASTER_UNRESOLVED);
  release.join();
}

// The blocking fallback test gives up after the application's network-detection time-out, not
// after a fixed 10 s: here a fallback server that never completes a connection, and 1 s.
TEST_F(DeviceTcp, FallbackTestEndsAfterTheDetectionTimeOut) {
  std::string stuck = base_addr() + "7";
  FullListener full;
  ASSERT_NO_FATAL_FAILURE(full.Open(stuck));
  OVC_DeInitialize();
  ASSERT_EQ(OVC_Initialize2(0), 0);  // no master names: nothing resolves
  ovc_set_device_time_scale(100);
  OVC_Setup_DetectNetwork_Timeout(1000);
  const char* hosts[4] = {stuck.c_str(), nullptr, nullptr, nullptr};
  ovc_set_fallback_servers(hosts, ntohs(full.a.sin_port));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), OVC_ER_NO_SERVER);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  OVC_Setup_DetectNetwork_Timeout(10000);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 7000) << "the fixed 10 s, not the time-out given";
}

// A master whose TCP port never completes a connection (its accept queue is full, so requests
// are dropped) must not hold the blocking login for the system's connect time-out of minutes:
// the wait for the masters ends after the same 30 s (here scaled to 3 s) as the non-blocking one.
TEST_F(DeviceTcp, BlockingLoginStopsWaitingForAMasterThatNeverAccepts) {
  std::string stuck = base_addr() + "7";
  FullListener full;
  ASSERT_NO_FATAL_FAILURE(full.Open(stuck, ovc_master_tcp_port(0)));
  Init(stuck);  // nothing answers its UDP port either
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), OVC_ER_NO_SERVER);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 60) << "the login waited for the system's connect time-out";
}

TEST_F(DeviceTcp, DailyQueryAsksTheMastersAgainUntilAnswered) {
  Init(master_addr());
  ovc_set_device_daily_ms(400, 50);
  ASSERT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), 0);
  size_t from = srv_.Count();
  usleep(2000000);
  // About one answered query per "day" (the first tick only marks the task as started); a
  // query sender that did not stop on the answer would send every 50 ms.
  size_t n = CountLines({"\"query\"", kDevUid, "\"own\": true"}, from);
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 12u);
  Mode("silent-master");
  from = srv_.Count();
  usleep(1500000);
  // Unanswered, the daily query keeps asking every 50 ms.
  EXPECT_GE(CountLines({"\"query\"", kDevUid, "\"own\": true"}, from), 8u);
}

TEST_F(DeviceTcp, UnansweredDeviceRenewsItsSocketOnlyWhenNothingUsesIt) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "a session is being set up" : "no session");
    Init(master_addr());
    Mode("normal");
    ovc_set_device_round_ms(20);
    ASSERT_EQ(OVC_Device_Login(kDevUid, nullptr, nullptr), 0);
    uint16_t before = local_port();
    if (busy) {
      OvcSessionLockGuard g;
      gSessionInfo[0].state = 1;
    }
    Mode("silent-register");
    // 150 unanswered rounds of 20 ms.
    for (int i = 0; i < 1000 && OVC_Get_Login_Info(nullptr) < 155; ++i) usleep(10000);
    ASSERT_GE(OVC_Get_Login_Info(nullptr), 155);
    if (busy) {
      EXPECT_EQ(local_port(), before);
      OvcSessionLockGuard g;
      gSessionInfo[0].state = 0;
      continue;
    }
    EXPECT_NE(local_port(), before);
    // The servers hear the registration from the new port and, once they answer again, the
    // device is registered again.
    EXPECT_NE(srv_.WaitFor({"\"register\"", kDevUid, ", " + std::to_string(local_port()) + "]"}, 5000), "");
    Mode("normal");
    EXPECT_TRUE(WaitState(8, 5000));
  }
}

}  // namespace
