// The TCP ways to a device on loopback, against tests/sim/ovc/servers.py with its TCP side
// (srv_tcp.py) and the device of devpeer.py: the device query and the pre-check over TCP, the
// TCP relay carrying reliable messages, and the errors of a connect whose masters stay silent,
// which tell whether an Internet check host answered (-60) or nothing did (-41).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lan_peer_proc.h"
#include "loopback_lan.h"
#include "ovc_state.h"

using ovc_test::LanPeer;

namespace {

std::string loop_addr(int host) { return "127.93." + std::to_string(getpid() % 200 + 20) + "." + std::to_string(host); }

const char* kUid = "OVCTCPDEVICE00000001";
// Unprivileged ports in place of the fixed list, whose 80 and 443 need root.
const uint16_t kPorts[5] = {21047, 18080, 18081, 18443, 18000};
const char* kPortList = "21047,18080,18081,18443,18000";

class TcpPaths : public ::testing::Test {
 protected:
  void StartServers(const std::vector<std::string>& extra) { StartServersOn(srv_, extra); }
  // A peer object serves one run: its log and end state are not reset.
  void StartServersOn(LanPeer& srv, const std::vector<std::string>& extra) {
    master_ = loop_addr(1);
    srv.SetScript("servers.py");
    std::vector<std::string> a = {"--master", master_,   "--p2p",    loop_addr(3) + ":0," + loop_addr(4) + ":0",
                                  "--timeout", "280",    "--tcp-ports", kPortList};
    a.insert(a.end(), extra.begin(), extra.end());
    ASSERT_TRUE(srv.Start(a));
    ASSERT_NE(srv.WaitFor({"\"ready\""}, 20000), "");
  }
  void StartDevice() {
    dev_.SetScript("devpeer.py");
    ASSERT_TRUE(dev_.Start({"--uid", kUid, "--master", master_, "--bind", loop_addr(2), "--period", "0.2",
                            "--timeout", "280"}));
    ASSERT_NE(dev_.WaitFor({"\"registered\""}, 20000), "");
  }
  void InitClient() {
    ovc_set_master_tcp_ports(kPorts);
    ASSERT_EQ(OVC_Initialize_Internal(0, master_.c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    OVC_Setup_LANConnection_Timeout(0);
  }
  void TearDown() override {
    OVC_DeInitialize();
    OVC_Setup_LANConnection_Timeout(-1);
    ovc_connect_reset();
    ovc_set_master_tcp_ports(nullptr);
    ovc_set_server_wait_scale(100);
    ovc_set_connect_time_scale(100);
    ovc_set_net_check_port(0);
    OVC_Set_NetCheck_Hosts(nullptr, 0);
    dev_.Stop();
    srv_.Stop();
  }
  std::string master_;
  LanPeer srv_, dev_;
};

TEST_F(TcpPaths, RelayOverTcpCarriesReliableMessagesToTheDevice) {
  StartServers({"--tcp"});
  StartDevice();
  InitClient();
  // Nothing of the connect goes over UDP: the query, the pre-check and the relay take TCP.
  OVC_TCPRelayOnly_TurnOn();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  {
    OvcSessionLockGuard g;
    SessionInfo* s = ovc_session_at(sid);
    EXPECT_EQ(s->connectMode, 1);
    EXPECT_EQ(s->sendPathType, 3);
    EXPECT_EQ(s->tcpState, 18);
    EXPECT_NE(s->tcpRelayConn, nullptr);
  }
  EXPECT_EQ(TcpServerPort.load(), kPorts[0]);
  EXPECT_NE(srv_.WaitFor({"\"tcp_query\"", "4103"}, 1000), "");
  EXPECT_NE(srv_.WaitFor({"\"tcp_request\"", "\"type\": 529"}, 1000), "");  // 0x0211
  EXPECT_NE(srv_.WaitFor({"\"tcp_request\"", "\"type\": 521"}, 1000), "");  // 0x0209
  EXPECT_NE(dev_.WaitFor({"\"connected\"", "\"relay\""}, 5000), "");
  // The success report went over the relay's connection.
  EXPECT_NE(srv_.WaitFor({"\"report_connect\"", "\"result\": 0"}, 5000), "");
  EXPECT_NE(srv_.WaitFor({"\"relay_confirm\""}, 5000), "");

  ASSERT_NO_FATAL_FAILURE(ovc_test::send_reliable_checked(sid, 2000, dev_));
  OVC_Session_Close(sid);
  EXPECT_NE(srv_.WaitFor({"\"relay_close\""}, 5000), "");
  // The connection goes with the session.
  EXPECT_NE(srv_.WaitFor({"\"tcp_close\""}, 5000), "");
}

// A relay of protocol level 11 or below gets the success notice, on the TCP relay's connection.
TEST_F(TcpPaths, OlderRelayHearsOfTheSuccessOnItsTcpConnection) {
  StartServers({"--tcp", "--tag", "11"});
  StartDevice();
  InitClient();
  OVC_TCPRelayOnly_TurnOn();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  std::string ev = srv_.WaitFor({"\"report_success\""}, 5000);
  EXPECT_NE(ev.find("\"mode\": 1"), std::string::npos) << ev;
  OVC_Session_Close(sid);
}

struct DeadNetCase {
  const char* name;
  std::vector<std::string> servers;  // servers.py arguments beyond the addresses
  bool checkHostUp;                  // the client's check host is the listening one
  bool checkHosts;                   // any check host configured
  int code;
};

// Masters that never answer over UDP: the TCP path decides. Its waits run at 5 % (3 s).
TEST_F(TcpPaths, SilentMastersEndWithTheInternetCheckResult) {
  const DeadNetCase cases[] = {
      {"tcp refused, check host up", {}, true, true, OVC_ER_MASTER_SILENT},
      {"tcp refused, nothing up", {}, false, true, OVC_ER_NO_SERVER},
      {"tcp accepted but silent, check host up", {"--tcp", "--tcp-mode", "silent"}, true, true, OVC_ER_MASTER_SILENT},
      {"no check host configured", {}, false, false, OVC_ER_SERVER_TCP},
  };
  for (const DeadNetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--mode", "silent-master", "--check-host", loop_addr(7) + ":18090"};
    extra.insert(extra.end(), c.servers.begin(), c.servers.end());
    LanPeer srv;
    StartServersOn(srv, extra);
    InitClient();
    ovc_set_server_wait_scale(5);
    ovc_set_net_check_port(18090);
    // The dead host's address has no listener at all.
    std::string host = c.checkHostUp ? loop_addr(7) : loop_addr(8);
    const char* hosts[1] = {host.c_str()};
    OVC_Set_NetCheck_Hosts(hosts, c.checkHosts ? 1 : 0);
    EXPECT_EQ(OVC_Connect_ByUID(kUid), c.code);
    if (c.checkHostUp) EXPECT_NE(srv.WaitFor({"\"check\""}, 1000), "");
    if (!c.servers.empty()) EXPECT_NE(srv.WaitFor({"\"tcp_silent\"", "4103"}, 1000), "");
    OVC_DeInitialize();
    srv.Stop();
  }
}

// The same at real time once: the device query and the master TCP wait run their whole minute.
TEST_F(TcpPaths, SilentMastersAtRealTimeSlow) {
  StartServers({"--mode", "silent-master", "--check-host", loop_addr(7) + ":18090"});
  InitClient();
  ovc_set_net_check_port(18090);
  std::string host = loop_addr(7);
  const char* hosts[1] = {host.c_str()};
  OVC_Set_NetCheck_Hosts(hosts, 1);
  // The TCP wait counts task periods, which a busy machine stretches: the blocking call's own
  // deadline (65 s) is widened so it cannot end the connect first.
  ovc_set_connect_time_scale(300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_SILENT);
  ovc_set_connect_time_scale(100);
  // Not before the minute is over.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(59));
}

// The check on its own: a host that accepts, one that refuses, none configured.
TEST_F(TcpPaths, NetworkDetectTestReportsTheCheckHosts) {
  StartServers({"--check-host", loop_addr(7) + ":18090"});
  InitClient();
  ovc_set_net_check_port(18090);
  ovc_set_server_wait_scale(5);
  struct {
    std::string host;
    int count;
    int want;
  } cases[] = {{loop_addr(7), 1, 0}, {loop_addr(8), 1, OVC_ER_NO_SERVER}, {"", 0, -1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    const char* hosts[1] = {c.host.c_str()};
    ASSERT_EQ(OVC_Set_NetCheck_Hosts(hosts, c.count), 0);
    EXPECT_EQ(NetworkDetectTest(), c.want);
  }
  EXPECT_NE(srv_.WaitFor({"\"check\""}, 1000), "");
  // The records the checks took are free again.
  EXPECT_GE(ovc_get_free_session(), 0);
}

}  // namespace
