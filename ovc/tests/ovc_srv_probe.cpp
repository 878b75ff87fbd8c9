// The client of the namespace connect matrix (tests/sim/ovc/test_srv_netns.py), run inside the
// client namespace of tests/netns/p2pnet.sh; it refuses the machine's own network namespace.
//   ovc_srv_probe connect MASTER UID RUNS [MESSAGES [plain]]
//   ovc_srv_probe device MASTER UID SECONDS [SESSIONS]   logs in as the device; one SESSION line
//                                            per session with its mode and the counters read in
//                                            order; ends after SECONDS or SESSIONS sessions
//   ovc_srv_probe search MASTER UID MS         one LAN search; a FOUND line per device that answered
// Each run connects by UID through the master and prints "CONNECT <sid> <mode> <ms>"; the first
// session then carries MESSAGES reliable messages ("SENT <n> <ms>"). Ends with the median and p95
// of the connect times.
// MASTER may list addresses separated by commas: up to four are given at initialisation; with
// more, none is given and the connect resolves a master name that stands for all of them (the
// name look-up is the probe's own, so no name service is asked). The environment may name the
// Internet check hosts (OVC_CHECK_HOSTS, comma-separated) and scale the minute-long waits for
// server answers (OVC_SERVER_WAIT_SCALE, percent). OVC_PROBE_LATER_MESSAGES=N makes every run
// after the first carry N reliable messages too (plain ones with OVC_PROBE_LATER_PLAIN=1);
// OVC_PROBE_SESSION_PATH=1 adds "PATH <p>" (the device session's send path) to each SESSION line.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "netns.h"
#include "ovc_predict.h"
#include "ovc_state.h"

using Clock = std::chrono::steady_clock;

static std::vector<std::string> gNamedMasters;
static const char kMasterName[] = "probe-masters.invalid";

// The look-up of the one master name: every listed address, as IPv4 texts.
static int probe_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  if (!name || strcmp(name, kMasterName) != 0) return -2;
  ovc_host_list_t* lists[2] = {ovc_new_host_list("probe_masters"), ovc_new_host_list("probe_masters")};
  if (!lists[0] || !lists[1]) return -2;
  for (const std::string& t : gNamedMasters) {
    ovc_netaddr_t a{};
    if (ovc_netaddr_put_content(t.c_str(), 0, &a) == 0) ovc_host_list_append(lists[0], a);
  }
  *first = lists[0];
  *second = lists[1];
  return 0;
}
static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

static int send_reliable(int sid, int count) {
  ovc_set_reliable_resend_limit(1000000);
  std::vector<uint8_t> msg(200, 'g');
  auto t0 = Clock::now();
  for (int i = 0; i < count;) {
    memcpy(msg.data(), &i, 4);
    int w = OVC_Session_Write_Reliable_NB(sid, msg.data(), (int)msg.size(), 0);
    if (w == 0) ++i;
    else if (w == OVC_ER_QUEUE_FULL) usleep(1000);
    else {
      printf("WRITE %d\n", w);
      return 1;
    }
  }
  while (OVC_Reliable_All_MSG_Is_Sent(sid, 0) == 0) {
    if (ms_since(t0) > 240000) {
      printf("UNACKED\n");
      return 1;
    }
    usleep(1000);
  }
  printf("SENT %d %.0f\n", count, ms_since(t0));
  return 0;
}

// Plain messages, each a number counting up. A write that finds no room (a stream whose peer has
// not taken the earlier ones yet) sends nothing and returns 0, as a lost UDP datagram would; the
// probe writes that message again, as an application that wants all of them does.
static int write_plain(int sid, int count) {
  auto t0 = Clock::now();
  int again = 0;
  for (int k = 0; k < count;) {
    int w = OVC_Session_Write(sid, &k, sizeof k, 0);
    if (w == (int)sizeof k) {
      ++k;
      continue;
    }
    if (w < 0 || ms_since(t0) > 60000) {
      printf("WRITE %d\n", w);
      return 1;
    }
    ++again;
    usleep(1000);
  }
  printf("WROTE %d AGAIN %d\n", count, again);
  fflush(stdout);
  usleep(500000);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5 || (strcmp(argv[1], "connect") != 0 && strcmp(argv[1], "device") != 0 &&
                    strcmp(argv[1], "search") != 0)) {
    fprintf(stderr, "usage: ovc_srv_probe connect MASTER UID RUNS [MESSAGES [plain]] | device MASTER UID SECONDS [SESSIONS] | search MASTER UID MS\n");
    return 2;
  }
  // On loopback (a loopback master) nothing is broadcast: the LAN phase stays off.
  const bool loopback = strncmp(argv[2], "127.", 4) == 0;
  if (!loopback && !kvtest::InPrivateNetns()) {
    fprintf(stderr, "ovc_srv_probe: refusing to run outside a private network namespace\n");
    return 3;
  }
  // The test topology's LANs count as private networks.
  const uint32_t nets[1] = {htonl(0xC6336400u)};
  const int pre[1] = {24};
  ovc_set_lan_networks(nets, pre, 1);
  std::vector<std::string> masters;
  for (const char* p = argv[2]; *p;) {
    const char* c = strchr(p, ',');
    masters.emplace_back(p, c ? (size_t)(c - p) : strlen(p));
    p = c ? c + 1 : p + strlen(p);
  }
  if (masters.size() > 4) {
    gNamedMasters = masters;
    const char* none[7] = {"", "", "", "", "", "", ""};
    ovc_set_fallback_masters(none);
    ovc_set_master_lookup(probe_lookup);
    ovc_set_master_names(kMasterName, "");
    if (OVC_Initialize2(0) != 0) return 4;
  } else {
    masters.resize(4);
    auto m = [&](int i) { return masters[i].empty() ? nullptr : masters[i].c_str(); };
    if (OVC_Initialize_Internal(0, m(0), m(1), m(2), m(3), OVC_INTERNAL_GUARD) != 0) return 4;
  }
  if (const char* hs = getenv("OVC_CHECK_HOSTS")) {
    std::vector<std::string> h;
    for (const char* p = hs; *p;) {
      const char* c = strchr(p, ',');
      h.emplace_back(p, c ? (size_t)(c - p) : strlen(p));
      p = c ? c + 1 : p + strlen(p);
    }
    std::vector<const char*> ptrs;
    for (auto& x : h) ptrs.push_back(x.c_str());
    OVC_Set_NetCheck_Hosts(ptrs.data(), (int)ptrs.size());
  }
  if (const char* sc = getenv("OVC_SERVER_WAIT_SCALE")) ovc_set_server_wait_scale(atoi(sc));
  OVC_Setup_LANConnection_Timeout(loopback ? 0 : 3000);
  if (strcmp(argv[1], "search") == 0) {
    OVC_LanSearchEntry found[16];
    int n = OVC_Lan_Search(found, 16, atoi(argv[4]));
    for (int i = 0; i < n && i < 16; ++i) printf("FOUND %s %s %u\n", found[i].uid, found[i].ip, found[i].port);
    printf("SEARCH %d\n", n);
    OVC_DeInitialize();
    return n > 0 ? 0 : 1;
  }
  if (strcmp(argv[1], "device") == 0) {
    int rc = OVC_Device_Login(argv[3], "probe", "probe");
    printf("LOGIN %d\n", rc);
    fflush(stdout);
    auto t0 = Clock::now();
    int sessions = argc > 5 ? atoi(argv[5]) : 0;
    while (rc == 0 && ms_since(t0) < atoi(argv[4]) * 1000.0) {
      int sid = OVC_Listen(500);
      if (sid < 0) continue;
      int mode = -1, path = -1;
      {
        OvcSessionLockGuard g;
        mode = ovc_session_at(sid)->connectMode;
        path = ovc_session_at(sid)->sendPathType;
      }
      int n = 0, inOrder = 0, v, r;
      while ((r = OVC_Session_Read(sid, &v, sizeof v, 3000, 0)) == (int)sizeof v) inOrder += v == n++;
      // Why the reading ended, for a reader of a failed test's output (the peer's close is -22).
      fprintf(stderr, "ovc_srv_probe: session %d read %d, then %d\n", sid, n, r);
      if (getenv("OVC_PROBE_SESSION_PATH"))
        printf("SESSION %d %d RECV %d INORDER %d PATH %d\n", sid, mode, n, inOrder, path);
      else
        printf("SESSION %d %d RECV %d INORDER %d\n", sid, mode, n, inOrder);
      fflush(stdout);
      if (sessions > 0 && --sessions == 0) break;
    }
    printf("PREDICT_KNOCKS %llu\n", (unsigned long long)ovc_try_port_knocks());
    fflush(stdout);
    OVC_DeInitialize();
    return rc == 0 ? 0 : 1;
  }
  const bool plain = argc > 6 && strcmp(argv[6], "plain") == 0;
  int runs = atoi(argv[4]), messages = argc > 5 ? atoi(argv[5]) : 0, rc = 0;
  const int later = getenv("OVC_PROBE_LATER_MESSAGES") ? atoi(getenv("OVC_PROBE_LATER_MESSAGES")) : 0;
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    int sid = OVC_Connect_ByUID(argv[3]);
    double ms = ms_since(t0);
    int mode = -1, path = -1;
    if (sid >= 0) {
      OvcSessionLockGuard g;
      mode = ovc_session_at(sid)->connectMode;
      path = ovc_session_at(sid)->sendPathType;
    }
    printf("CONNECT %d %d %.1f\n", sid, mode, ms);
    if (sid >= 0) printf("PATH %d\n", path);
    fflush(stdout);
    if (sid < 0) {
      rc = 1;
      continue;
    }
    t.push_back(ms);
    if (i == 0 && messages > 0 && plain) {
      if (write_plain(sid, messages) != 0) rc = 1;
    } else if (i == 0 && messages > 0 && send_reliable(sid, messages) != 0) {
      rc = 1;
    } else if (i > 0 && later > 0 && getenv("OVC_PROBE_LATER_PLAIN")) {
      if (write_plain(sid, later) != 0) rc = 1;
    } else if (i > 0 && later > 0 && send_reliable(sid, later) != 0) {
      rc = 1;
    }
    fflush(stdout);
    OVC_Session_Close(sid);
    usleep(300000);
  }
  std::sort(t.begin(), t.end());
  printf("PREDICT_KNOCKS %llu\n", (unsigned long long)ovc_try_port_knocks());
  if (!t.empty())
    printf("MEDIAN %.1f P95 %.1f\n", t[t.size() / 2], t[std::min(t.size() - 1, (size_t)(t.size() * 95 / 100))]);
  OVC_DeInitialize();
  return rc;
}
