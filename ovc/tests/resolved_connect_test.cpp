// Connect by UID with masters that are named, not given: the client starts without master
// addresses, the connect resolves the names (the look-up is replaced by a table whose names stand
// for loopback addresses) and then works from the resolver's whole table, five masters of
// tests/sim/ovc/servers.py here, the fifth reached over TCP on the fifth port of the list.
// A resolution that finds nothing ends the connect with -2, silent masters with -60, and a
// master that refuses the UID for want of permission (0x000A) with -40.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan_peer_proc.h"
#include "lookup_gates.h"
#include "ovc_state.h"
#include "state_calls.h"

using ovc_test::LanPeer;

int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet);

namespace {

std::string loop_addr(int host) { return "127.94." + std::to_string(getpid() % 200 + 20) + "." + std::to_string(host); }

const char* kUid = "OVCRSLVDEVICE0000001";
// Unprivileged ports in place of the fixed list, whose 80 and 443 need root.
const uint16_t kPorts[5] = {21047, 18080, 18081, 18443, 18000};
const char* kPortList = "21047,18080,18081,18443,18000";

std::mutex gNamesMu;
std::map<std::string, std::vector<std::string>> gNames;  // empty list: the look-up fails
std::atomic<int> gLookups{0};

ovc_host_list_t* make_list(const std::vector<std::string>& texts) {
  ovc_host_list_t* l = ovc_new_host_list("rslv_list");
  for (const std::string& t : texts) {
    ovc_netaddr_t a{};
    EXPECT_EQ(ovc_netaddr_put_content(t.c_str(), 0, &a), 0) << t;
    EXPECT_EQ(ovc_host_list_append(l, a), 0) << t;
  }
  return l;
}

int table_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  gLookups++;
  std::vector<std::string> addrs;
  {
    std::lock_guard<std::mutex> g(gNamesMu);
    auto it = gNames.find(name);
    if (it != gNames.end()) addrs = it->second;
  }
  if (addrs.empty()) return -2;
  *first = make_list(addrs);
  *second = make_list({});
  return 0;
}

void set_name(const std::string& name, const std::vector<std::string>& addrs) {
  std::lock_guard<std::mutex> g(gNamesMu);
  gNames[name] = addrs;
}

using Results = ovc_test::StateCalls;
constexpr auto nb_cb = ovc_test::StateCalls::Record;
void check_cb(int result, void* user) { nb_cb(result, 0, user); }

// Waits until the callbacks have said their last word (n calls).
bool wait_calls(Results& r, size_t n, int ms) {
  for (int i = 0; i < ms / 10 && r.size() < n; ++i) usleep(10000);
  return r.size() >= n;
}

// The LAN search broadcasts to this one loopback address (a /32: its own broadcast address),
// where nothing listens, never to the machine's real interfaces.
int loopback_only(orvan_net_if_info_t* info) {
  memset(info, 0, sizeof *info);
  info->addr[0] = inet_addr(loop_addr(99).c_str());
  info->mask[0] = 0xFFFFFFFFu;
  return 1;
}

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Names whose look-up waits until let through (each one on its own).
ovc_test::Gates gHeld;

int holding_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  gHeld.Pass(name);
  return table_lookup(name, first, second);
}

void hold(const std::string& name) { gHeld.Shut(name); }
void let_through(const std::string& name) { gHeld.Open(name); }
bool wait_holding(const std::string& name) { return gHeld.WaitWaiting(name); }

class ResolvedMasters : public ::testing::Test {
 protected:
  void SetUp() override {
    ovc_set_interface_source(loopback_only);
    for (int i = 0; i < 5; ++i) masters_.push_back(loop_addr(i + 1));
    const char* none[7] = {"", "", "", "", "", "", ""};
    ovc_set_fallback_masters(none);  // a failed look-up brings in nothing
    ovc_set_master_lookup(table_lookup);
    gLookups = 0;
    gHeld.Reset();
    {
      std::lock_guard<std::mutex> g(gNamesMu);
      gNames.clear();
    }
    set_name("m0.test", masters_);
  }
  void TearDown() override {
    OVC_DeInitialize();
    OVC_Setup_LANConnection_Timeout(-1);
    ovc_connect_reset();
    ovc_set_master_tcp_ports(nullptr);
    ovc_set_server_wait_scale(100);
    ovc_set_net_check_port(0);
    OVC_Set_NetCheck_Hosts(nullptr, 0);
    ovc_set_master_names("", "");
    // A resolver thread may still be looking up; it ends by itself within milliseconds.
    usleep(50000);
    ovc_set_master_lookup(nullptr);
    ovc_set_custom_master_names(nullptr);
    ovc_set_interface_source(nullptr);
    dev_.Stop();
    srv_.Stop();
  }
  void StartServers(const std::vector<std::string>& extra) {
    std::string all;
    for (const std::string& m : masters_) all += (all.empty() ? "" : ",") + m;
    srv_.SetScript("servers.py");
    std::vector<std::string> a = {"--master", all, "--p2p", loop_addr(6) + ":0," + loop_addr(7) + ":0",
                                  "--tcp-ports", kPortList, "--timeout", "280"};
    a.insert(a.end(), extra.begin(), extra.end());
    ASSERT_TRUE(srv_.Start(a));
    ASSERT_NE(srv_.WaitFor({"\"ready\""}, 20000), "");
  }
  void StartDevice() {
    dev_.SetScript("devpeer.py");
    ASSERT_TRUE(dev_.Start({"--uid", kUid, "--master", masters_[0], "--bind", loop_addr(9), "--period", "0.2",
                            "--timeout", "280"}));
    ASSERT_NE(dev_.WaitFor({"\"registered\""}, 20000), "");
  }
  // No master address is given: the connect has to resolve the name(s).
  void InitClient(const char* region0, const char* region1, int lanMs = 0) {
    ovc_set_master_tcp_ports(kPorts);
    ovc_set_master_names(region0, region1);
    ASSERT_EQ(OVC_Initialize2(0), 0);
    OVC_Setup_LANConnection_Timeout(lanMs);
  }
  // Every master got the device query over UDP since the log line from.
  void ExpectQueryAtEveryMaster(size_t from) {
    for (const std::string& m : masters_)
      EXPECT_NE(srv_.WaitFor({"\"query\"", "\"at\": \"" + m + "\""}, 3000, from), "") << m;
  }
  std::vector<std::string> masters_;
  LanPeer srv_, dev_;
};

// The system's own look-up, with numeric names (no name service is asked): one master per region,
// each address as the look-up gives it, reaches the device.
TEST_F(ResolvedMasters, TheSystemLookUpOfNumericNamesReachesTheDevice) {
  StartServers({});
  StartDevice();
  ovc_set_master_lookup(nullptr);
  InitClient(masters_[0].c_str(), masters_[1].c_str());
  size_t from = srv_.Count();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  // Each region's thread writes its master when its look-up ends; on a busy machine the connect
  // can be answered through the first region to report before the other one has.
  for (int i = 0; i < 300 && ovc_master_addr_count() < 2; ++i) usleep(10000);
  ASSERT_EQ(ovc_master_addr_count(), 2);
  std::set<std::string> table;
  for (int i = 0; i < 2; ++i) {
    char host[64] = "";
    EXPECT_TRUE(ovc_master_entry(i, host, sizeof host, nullptr)) << i;
    // The table holds IPv4 masters in their mapped IPv6 form.
    in6_addr a6{};
    char v4[INET_ADDRSTRLEN] = "";
    if (inet_pton(AF_INET6, host, &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
    table.insert(v4[0] ? v4 : host);
  }
  EXPECT_EQ(table, (std::set<std::string>{masters_[0], masters_[1]}));
  std::string query = srv_.WaitFor({"\"query\""}, 3000, from);
  auto at = [&](const std::string& m) { return query.find("\"at\": \"" + m + "\"") != std::string::npos; };
  EXPECT_TRUE(at(masters_[0]) || at(masters_[1])) << query;
  OVC_Session_Close(sid);
}

// The client knows no master address; the name stands for five masters, all of which are used.
TEST_F(ResolvedMasters, ConnectWithoutGivenMastersResolvesAndReachesTheDevice) {
  StartServers({"--tcp"});
  StartDevice();
  InitClient("m0.test", "");
  EXPECT_EQ(ovc_get_master_state(), 0);  // nothing resolved before a connect asks for it

  // The on-line check resolves too, then queries the masters and learns the device is there.
  Results check;
  ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 20000, check_cb, &check), 0);
  ASSERT_TRUE(wait_calls(check, 1, 25000));
  EXPECT_EQ(check.last().first, 0);

  size_t from = srv_.Count();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  EXPECT_GE(gLookups.load(), 2);  // the check and the connect each resolved
  EXPECT_EQ(ovc_get_master_state(), 1);
  EXPECT_EQ(ovc_master_addr_count(), 5);
  ExpectQueryAtEveryMaster(from);
  EXPECT_NE(dev_.WaitFor({"\"connected\""}, 5000), "");
  OVC_Session_Close(sid);
}

// Over TCP master k is dialled on port k mod 5 of the list: the fifth master, on the fifth port,
// is among them and carries the device query like the others.
TEST_F(ResolvedMasters, TheFifthMasterIsDialledOnTheFifthPort) {
  StartServers({"--tcp"});
  StartDevice();
  InitClient("m0.test", "");
  OVC_TCPRelayOnly_TurnOn();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  {
    OvcSessionLockGuard g;
    EXPECT_EQ(ovc_session_at(sid)->tcpState, 18);  // through the TCP relay
  }
  for (int k = 0; k < 5; ++k) {
    std::string local = "\"local\": [\"" + masters_[k] + "\", " + std::to_string(kPorts[k]) + "]";
    EXPECT_NE(srv_.WaitFor({"\"tcp_accept\"", "\"server\": \"master\"", local}, 3000), "") << k;
  }
  // No master was dialled on another master's port.
  for (const std::string& line : srv_.Lines()) {
    if (line.find("\"tcp_accept\"") == std::string::npos || line.find("\"master\"") == std::string::npos) continue;
    bool known = false;
    for (int k = 0; k < 5; ++k)
      known = known || line.find("\"local\": [\"" + masters_[k] + "\", " + std::to_string(kPorts[k]) + "]") != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
  EXPECT_NE(srv_.WaitFor({"\"tcp_query\"", "4103"}, 1000), "");
  OVC_Session_Close(sid);
}

// Nothing to query: no name, or a name that does not resolve and no fallback address. The
// connect, its non-blocking form and the on-line check end with -2 as soon as the LAN phase is
// over, not after the device query's minute, and no master hears anything.
TEST_F(ResolvedMasters, AResolutionThatFindsNothingEndsWithMastersUnresolved) {
  StartServers({});
  struct Case {
    const char* what;
    const char* name;
    int lanMs;        // 0: no LAN phase
    int minMs;        // the LAN phase runs out first
    bool looksUp;
  };
  const Case cases[] = {
      {"no master name", "", 0, 0, false},
      {"the name does not resolve", "gone.test", 0, 0, true},
      {"after the LAN phase", "gone.test", 400, 350, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitClient(c.name, "", c.lanMs);
    gLookups = 0;
    size_t from = srv_.Count();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_UNRESOLVED);
    int64_t took = ms_since(t0);
    EXPECT_GE(took, c.minMs);
    EXPECT_LT(took, 30000);  // the device query alone would wait 60 s
    EXPECT_EQ(gLookups.load() > 0, c.looksUp);
    EXPECT_EQ(ovc_get_master_state(), 2);

    Results nb, check;
    ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &nb), 0);
    ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 40000, check_cb, &check), 0);
    ASSERT_TRUE(wait_calls(nb, 3, 30000));
    ASSERT_TRUE(wait_calls(check, 1, 30000));
    EXPECT_EQ(nb.last(), std::make_pair(-1, (int)OVC_ER_MASTER_UNRESOLVED));
    EXPECT_EQ(check.last().first, OVC_ER_MASTER_UNRESOLVED);
    EXPECT_EQ(srv_.WaitFor({"\"query\""}, 200, from), "");
    EXPECT_EQ(OVC_DeInitialize(), 0);
  }
}

// No master name finds anything, but a customised master name does: its addresses are merged into
// the empty table and the connect goes on with them. A customised name that fails too is looked
// up once for the failed resolution, not on every poll of the connect.
TEST_F(ResolvedMasters, CustomisedMastersStandInWhenTheNamesFindNothing) {
  StartServers({});
  StartDevice();
  set_name("custom.test", masters_);
  const char* custom[4] = {"custom.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  InitClient("", "");
  size_t from = srv_.Count();
  int sid = OVC_Connect_ByUID(kUid);
  ASSERT_GE(sid, 0) << sid;
  EXPECT_EQ(ovc_get_master_state(), 1);
  ExpectQueryAtEveryMaster(from);
  OVC_Session_Close(sid);

  set_name("custom.test", {});
  OVC_Setup_LANConnection_Timeout(500);  // 50 polls of the connect while the state is "failed"
  gLookups = 0;
  EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_UNRESOLVED);
  EXPECT_GE(gLookups.load(), 1);
  EXPECT_LE(gLookups.load(), 2);
}

// The on-line check and the non-blocking connect, without a LAN phase, likewise reach the device
// through the customised masters, instead of ending with "masters unresolved" before the merge.
TEST_F(ResolvedMasters, CustomisedMastersServeTheCheckAndTheNonBlockingConnect) {
  StartServers({});
  StartDevice();
  set_name("custom.test", masters_);
  const char* custom[4] = {"custom.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "on-line check" : "non-blocking connect");
    InitClient("", "");
    Results r;
    if (check) {
      ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 20000, check_cb, &r), 0);
      ASSERT_TRUE(wait_calls(r, 1, 25000));
      EXPECT_EQ(r.last().first, 0);
    } else {
      int sid = OVC_Connect_ByUIDNB(kUid, nb_cb, &r);
      ASSERT_GE(sid, 0);
      for (int i = 0; i < 2500 && r.last().first != 2 && r.last().first != -1; ++i) usleep(10000);
      EXPECT_EQ(r.last().first, 2) << r.last().second;
      OVC_Session_Close(sid);
    }
    EXPECT_EQ(ovc_get_master_state(), 1);
    EXPECT_EQ(OVC_DeInitialize(), 0);
    usleep(50000);
    ovc_connect_reset();
  }
}

// The task thread runs every task with the session lock held. An on-line check whose masters
// resolved to nothing merges the customised names, and that look-up (seconds against a slow name
// service) must not stall the other tasks or everything else that needs the lock meanwhile.

void mark_ran(orvan_task_t*, uint32_t, uint16_t, void* user, int) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

TEST_F(ResolvedMasters, CustomisedNamesAreLookedUpOffTheTaskThread) {
  const char* custom[4] = {"slow.test", "", "", ""};
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "on-line check" : "non-blocking connect");
    hold("slow.test");
    ovc_set_master_lookup(holding_lookup);
    ovc_set_custom_master_names(custom);  // resolves to nothing once let through
    InitClient("", "", 2000);             // the LAN phase keeps the connect going meanwhile
    Results r;
    if (check) {
      ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 30000, check_cb, &r), 0);
    } else {
      ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &r), 0);
    }
    ASSERT_TRUE(wait_holding("slow.test"));

    // While the look-up hangs, other tasks still run and the session lock is free.
    // (Made on a thread of its own: making a task takes the lock, which a stalled task thread holds.)
    std::atomic<int> ran{0};
    std::atomic<orvan_task_t*> t{nullptr};
    std::thread maker([&] { t = orvan_TaskMng_Create(10, 0, 0, mark_ran, &ran); });
    for (int i = 0; i < 500 && ran == 0; ++i) usleep(10000);
    EXPECT_GT(ran.load(), 0);
    // Still waiting for the look-up: no outcome yet.
    if (check) {
      EXPECT_EQ(r.size(), 0u);
    } else {
      EXPECT_NE(r.last().first, -1);
    }
    let_through("slow.test");
    maker.join();
    orvan_TaskMng_Delete(t);

    // Once the name has found nothing, the connect ends with "masters unresolved".
    ASSERT_TRUE(wait_calls(r, check ? 1 : 3, 25000));
    EXPECT_EQ(check ? r.last().first : r.last().second, OVC_ER_MASTER_UNRESOLVED);
    EXPECT_EQ(OVC_DeInitialize(), 0);
    usleep(50000);  // the look-up thread ends
    ovc_connect_reset();
  }
}

// A resolution that fails after an earlier one succeeded leaves no stale master behind: the
// connect does not query the masters of the earlier resolution.
TEST_F(ResolvedMasters, AFailedResolutionForgetsTheEarlierMasters) {
  StartServers({"--mode", "silent-master"});
  InitClient("m0.test", "");
  Results check;
  ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 1000, check_cb, &check), 0);
  ASSERT_TRUE(wait_calls(check, 1, 10000));
  EXPECT_EQ(check.last().first, OVC_ER_TIMEOUT);
  ExpectQueryAtEveryMaster(0);
  EXPECT_EQ(ovc_master_addr_count(), 5);

  set_name("m0.test", {});  // the name stops resolving
  usleep(300000);           // queries of the check still on their way are not counted
  size_t from = srv_.Count();
  EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_UNRESOLVED);
  EXPECT_EQ(srv_.WaitFor({"\"query\""}, 300, from), "");
  char host[128];
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ovc_master_entry(i, host, sizeof host, nullptr), 0) << i;
}

// Resolved masters that never answer, over UDP or TCP, while a check host does: -60, as with
// given masters. Waits at 5 % (3 s).
TEST_F(ResolvedMasters, SilentResolvedMastersEndWithMastersSilent) {
  StartServers({"--mode", "silent-master", "--tcp", "--tcp-mode", "silent", "--check-host", loop_addr(8) + ":18090"});
  InitClient("m0.test", "");
  ovc_set_server_wait_scale(5);
  ovc_set_net_check_port(18090);
  std::string host = loop_addr(8);
  const char* hosts[1] = {host.c_str()};
  OVC_Set_NetCheck_Hosts(hosts, 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_SILENT);
  EXPECT_LT(ms_since(t0), 40000);
  ExpectQueryAtEveryMaster(0);
  EXPECT_NE(srv_.WaitFor({"\"check\""}, 1000), "");
  EXPECT_NE(srv_.WaitFor({"\"tcp_silent\"", "4103"}, 1000), "");
}

// A master that answers the client's query with "no permission" (0x000A) ends every form of the
// connect with -40 at once, over UDP and over TCP.
TEST_F(ResolvedMasters, NoPermissionEndsTheConnectWith40) {
  StartServers({"--mode", "no-permission", "--tcp"});
  InitClient("m0.test", "");
  struct Case {
    const char* what;
    int form;  // 0 blocking, 1 non-blocking, 2 on-line check
    bool tcpOnly;
  };
  const Case cases[] = {
      {"blocking, UDP", 0, false},
      {"non-blocking, UDP", 1, false},
      {"on-line check, UDP", 2, false},
      {"blocking, TCP only", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tcpOnly) OVC_TCPRelayOnly_TurnOn();
    size_t from = srv_.Count();
    auto t0 = std::chrono::steady_clock::now();
    int got = 0;
    if (c.form == 0) {
      got = OVC_Connect_ByUID(kUid);
    } else {
      Results r;
      if (c.form == 1) {
        ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &r), 0);
      } else {
        ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 40000, check_cb, &r), 0);
      }
      ASSERT_TRUE(wait_calls(r, c.form == 1 ? 3 : 1, 30000));
      got = c.form == 1 ? r.last().second : r.last().first;
      if (c.form == 1) {
        EXPECT_EQ(r.last().first, -1);
      }
    }
    EXPECT_EQ(got, OVC_ER_NO_PERMISSION);
    EXPECT_LT(ms_since(t0), 20000);  // not the device query's time-out
    EXPECT_NE(srv_.WaitFor({c.tcpOnly ? "\"tcp_query\"" : "\"query\""}, 10000, from), "");
    ovc_connect_reset();
    // The other masters' refusals of this case's query may still be on their way: they reach no
    // session once this one is gone, but could end the next case's connect before its own query.
    usleep(300000);
  }
  // Every form let its session go.
  int taken = 0;
  for (int i = 0; i < gSessionTableSize; ++i) taken += gSessionInfo[i].state != 0;
  EXPECT_EQ(taken, 0);
}

// The non-blocking connect starts its device query and TCP path before the masters are known;
// a look-up that answers only after a while still gives the query its masters and the connect
// reaches the device.
int slow_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  usleep(700000);
  return table_lookup(name, first, second);
}

TEST_F(ResolvedMasters, ANonBlockingConnectWhoseMastersResolveLateReachesTheDevice) {
  StartServers({});
  StartDevice();
  InitClient("m0.test", "");
  ovc_set_master_lookup(slow_lookup);
  size_t from = srv_.Count();
  Results r;
  auto t0 = std::chrono::steady_clock::now();
  int sid = OVC_Connect_ByUIDNB(kUid, nb_cb, &r);
  ASSERT_GE(sid, 0);
  EXPECT_EQ(ovc_get_master_state(), 0);  // still resolving when the call returns
  ASSERT_TRUE(wait_calls(r, 3, 30000));
  EXPECT_EQ(r.last(), std::make_pair(2, 0));
  EXPECT_GE(ms_since(t0), 600);
  // Picked up once known, not a task period (1 s) later: well inside the query task's minute.
  ExpectQueryAtEveryMaster(from);
  EXPECT_NE(dev_.WaitFor({"\"connected\""}, 5000), "");
  OVC_Session_Close(sid);
}

// The same in the non-blocking form, whose query started before the resolution failed: the
// customised masters are merged once for that failure and the query goes to them.
TEST_F(ResolvedMasters, ANonBlockingConnectFallsBackOnTheCustomisedMastersOnce) {
  StartServers({});
  StartDevice();
  set_name("custom.test", masters_);
  const char* custom[4] = {"custom.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  InitClient("gone.test", "");
  gLookups = 0;
  size_t from = srv_.Count();
  Results r;
  int sid = OVC_Connect_ByUIDNB(kUid, nb_cb, &r);
  ASSERT_GE(sid, 0);
  ASSERT_TRUE(wait_calls(r, 3, 30000));
  EXPECT_EQ(r.last(), std::make_pair(2, 0));
  EXPECT_EQ(ovc_get_master_state(), 1);
  ExpectQueryAtEveryMaster(from);
  // "gone.test" once, "custom.test" once: not once per 10 ms poll of the driver.
  EXPECT_LE(gLookups.load(), 3);
  OVC_Session_Close(sid);
}

// Every connect resolves afresh. A later connect whose resolution finds nothing ends with -2, but
// a connect that already queries the masters of its own resolution goes on (here until stopped)
// instead of ending with that other connect's "masters unresolved".
TEST_F(ResolvedMasters, AnotherConnectsFailedResolutionDoesNotEndAQueryingConnect) {
  StartServers({"--mode", "silent-master"});  // the first connect stays in its query phase
  InitClient("m0.test", "");
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "on-line check" : "non-blocking connect");
    set_name("m0.test", masters_);
    size_t from = srv_.Count();
    Results a;
    if (check) {
      ASSERT_EQ(OVC_Check_Device_On_Line(kUid, 60000, check_cb, &a), 0);
    } else {
      ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &a), 0);
    }
    ASSERT_NE(srv_.WaitFor({"\"query\""}, 10000, from), "");

    set_name("m0.test", {});  // the name stops resolving
    EXPECT_EQ(OVC_Connect_ByUID(kUid), OVC_ER_MASTER_UNRESOLVED);
    EXPECT_EQ(ovc_get_master_state(), 2);
    usleep(1000000);  // a hundred polls of the first connect
    if (check) {
      EXPECT_EQ(a.size(), 0u) << a.last().first;
    } else {
      EXPECT_EQ(a.size(), 2u) << a.last().second;  // "started" and "set up", no end
    }
    OVC_Connect_Stop();
    ASSERT_TRUE(wait_calls(a, check ? 1 : 3, 10000));
    EXPECT_EQ(check ? a.last().first : a.last().second, OVC_ER_CONNECT_STOPPED);
    ovc_connect_reset();
  }
}

// The customised masters are merged once per process; a later connect resolves the names again
// and rewrites the table, and the merged master is still queried then.
TEST_F(ResolvedMasters, CustomisedMastersStayForLaterConnects) {
  StartServers({});
  StartDevice();
  set_name("m0.test", std::vector<std::string>(masters_.begin(), masters_.begin() + 4));
  set_name("custom.test", {masters_[4]});
  const char* custom[4] = {"custom.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  InitClient("m0.test", "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t from = srv_.Count();
    int sid = OVC_Connect_ByUID(kUid);
    ASSERT_GE(sid, 0) << sid;
    EXPECT_EQ(ovc_master_addr_count(), 4);  // the merged entry is not counted
    ExpectQueryAtEveryMaster(from);
    OVC_Session_Close(sid);
  }
}

// Two connects wait for the masters while the look-up hangs; the second one's reset starts a new
// round that the hanging region thread serves. When the name then finds nothing, both end with
// -2: the first connect had no master yet, so the failed later round is the one it waited for.
TEST_F(ResolvedMasters, ConnectsStillWaitingForMastersEndWith2AfterALaterRoundFails) {
  StartServers({});
  hold("slow.test");
  ovc_set_master_lookup(holding_lookup);
  InitClient("slow.test", "");  // resolves to nothing once let through
  Results a;
  ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &a), 0);
  ASSERT_TRUE(wait_holding("slow.test"));
  std::atomic<int> second{1};
  std::thread b([&] { second = OVC_Connect_ByUID(kUid); });
  usleep(300000);  // the second connect has reset the resolution and waits
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(a.size(), 2u);
  let_through("slow.test");
  b.join();
  EXPECT_EQ(second.load(), OVC_ER_MASTER_UNRESOLVED);
  ASSERT_TRUE(wait_calls(a, 3, 20000));
  EXPECT_EQ(a.last(), std::make_pair(-1, (int)OVC_ER_MASTER_UNRESOLVED));
  EXPECT_EQ(gLookups.load(), 1);  // one look-up served both rounds
}

// Two connects on caller-reserved sessions see the same failed resolution; one of them looks the
// customised name up (slowly), and the other must not end with -2 while that look-up runs: the
// name does give masters.
std::atomic<int> gCustomEntered{0};
int slow_custom_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  if (strcmp(name, "custom.slow") == 0) {
    gCustomEntered++;
    usleep(1500000);
  }
  return holding_lookup(name, first, second);
}

TEST_F(ResolvedMasters, TwoConnectsInOneFailedRoundBothWaitForTheCustomisedMerge) {
  StartServers({});
  StartDevice();
  set_name("custom.slow", masters_);
  const char* custom[4] = {"custom.slow", "", "", ""};
  ovc_set_custom_master_names(custom);
  hold("slow.test");
  gCustomEntered = 0;
  ovc_set_master_lookup(slow_custom_lookup);
  InitClient("slow.test", "", 200);
  int sa = OVC_Get_SessionID(), sb = OVC_Get_SessionID();
  ASSERT_GE(sa, 0);
  ASSERT_GE(sb, 0);
  std::atomic<int> ra{1}, rb{1};
  std::thread a([&] { ra = OVC_Connect_ByUID_Parallel(kUid, sa); });
  EXPECT_TRUE(wait_holding("slow.test"));
  std::thread b([&] { rb = OVC_Connect_ByUID_Parallel(kUid, sb); });
  usleep(400000);  // both connects wait, their LAN phases are over
  let_through("slow.test");
  a.join();
  b.join();
  EXPECT_NE(ra.load(), (int)OVC_ER_MASTER_UNRESOLVED) << ra << " " << rb;
  EXPECT_NE(rb.load(), (int)OVC_ER_MASTER_UNRESOLVED) << ra << " " << rb;
  EXPECT_EQ(gCustomEntered.load(), 1);
  if (ra >= 0) OVC_Session_Close(ra);
  if (rb >= 0) OVC_Session_Close(rb);
}

// A look-up that ends only after the module ended must not write into the next start's table: that
// start was given its masters. Neither a region's look-up nor the merge of the customised names.
TEST_F(ResolvedMasters, ALookUpEndingAfterTheModuleEndedLeavesTheNextStartsMasters) {
  struct Case {
    const char* what;
    const char* name;    // the master name
    const char* custom;  // the customised name
    const char* held;    // the look-up still running when the module ends
  };
  const Case cases[] = {
      {"a region's look-up", "slow.held", "", "slow.held"},
      {"the customised merge", "", "custom.held", "custom.held"},  // the round fails at once
  };
  ovc_set_master_lookup(holding_lookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_name(c.held, {loop_addr(50), loop_addr(51)});  // found once let through
    const char* custom[4] = {c.custom, "", "", ""};
    ovc_set_custom_master_names(custom);
    hold(c.held);
    InitClient(c.name, "");
    Results a;
    ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &a), 0);
    ASSERT_TRUE(wait_holding(c.held));
    ASSERT_EQ(OVC_DeInitialize(), 0);
    ASSERT_EQ(OVC_Initialize_Internal(0, loop_addr(1).c_str(), loop_addr(2).c_str(), nullptr, nullptr,
                                      OVC_INTERNAL_GUARD),
              0);
    let_through(c.held);
    usleep(300000);  // the look-up has ended and would have written by now
    std::vector<std::string> hosts;
    for (int i = 0; i < 12; ++i) {
      char host[128];
      if (ovc_master_entry(i, host, sizeof host, nullptr)) hosts.push_back(host);
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{loop_addr(1), loop_addr(2)}));
    EXPECT_EQ(ovc_get_master_state(), 1);
    EXPECT_EQ(OVC_DeInitialize(), 0);
    ovc_connect_reset();
  }
}

// Masters given at the start are not counted as resolved entries; merging the customised names
// must still leave them in the table.
TEST_F(ResolvedMasters, TheCustomisedMergeKeepsTheMastersGivenAtTheStart) {
  set_name("custom.test", {loop_addr(60)});
  const char* custom[4] = {"custom.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  ovc_set_master_tcp_ports(kPorts);
  ASSERT_EQ(OVC_Initialize_Internal(0, loop_addr(1).c_str(), loop_addr(2).c_str(), nullptr, nullptr,
                                    OVC_INTERNAL_GUARD),
            0);
  Results a;
  ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &a), 0);
  usleep(500000);  // the merge has run by now
  std::vector<std::string> hosts;
  for (int i = 0; i < 12; ++i) {
    char host[128];
    if (ovc_master_entry(i, host, sizeof host, nullptr)) hosts.push_back(host);
  }
  ASSERT_GE(hosts.size(), 2u) << (hosts.empty() ? std::string("none") : hosts[0]);
  EXPECT_EQ(hosts[0], loop_addr(1));
  EXPECT_EQ(hosts[1], loop_addr(2));
  OVC_Connect_Stop();
  wait_calls(a, 3, 10000);
}

// A connect merges the customised names after its round failed, slowly; meanwhile a second connect
// starts a round whose look-up is still running. The merge ending must not mark that round known:
// it has resolved nothing yet, and a waiter would take "known" with no resolved entry as "nothing
// found".
TEST_F(ResolvedMasters, AMergeForAFailedRoundLeavesALaterRoundResolving) {
  set_name("custom.held", {loop_addr(60)});
  set_name("m0.held", masters_);
  const char* custom[4] = {"custom.held", "", "", ""};
  ovc_set_custom_master_names(custom);
  hold("custom.held");
  hold("m0.held");
  ovc_set_master_lookup(holding_lookup);
  InitClient("", "");  // no name: the first round fails at once
  Results a, b;
  ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &a), 0);
  ASSERT_TRUE(wait_holding("custom.held"));

  ovc_set_master_names("m0.held", "");
  ASSERT_GE(OVC_Connect_ByUIDNB(kUid, nb_cb, &b), 0);
  ASSERT_TRUE(wait_holding("m0.held"));
  EXPECT_EQ(ovc_get_master_state(), 0);

  let_through("custom.held");
  char host[128];
  for (int i = 0; i < 500 && !ovc_master_entry(0, host, sizeof host, nullptr); ++i) usleep(10000);
  ASSERT_TRUE(ovc_master_entry(0, host, sizeof host, nullptr));  // the merge wrote
  usleep(200000);
  EXPECT_EQ(ovc_get_master_state(), 0);  // the later round still resolves

  let_through("m0.held");
  for (int i = 0; i < 500 && ovc_get_master_state() == 0; ++i) usleep(10000);
  EXPECT_EQ(ovc_get_master_state(), 1);
  EXPECT_EQ(ovc_master_addr_count(), 5);
  OVC_Connect_Stop();
  wait_calls(a, 3, 10000);
  wait_calls(b, 3, 10000);
}

}  // namespace
