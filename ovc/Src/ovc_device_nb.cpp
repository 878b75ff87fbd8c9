// The non-blocking device login: the same steps as the blocking one, run by tasks, with every
// state reported to the caller's callback (1 started, 2 sockets open, 4 logged in, then 8, 16 and
// 32 from the servers' answers, -1 with the failure's code).
#include <string.h>

#include "ovc_device_internal.h"

extern "C" int _IsUIDVaild(const char* uid);
int ovc_group_server_count(int group);
bool ovc_group_server_at(int group, int index, ovc_netaddr_t* out);
extern std::atomic<uint8_t> gHelloAnswered;

namespace {

// The state machine's step: 0 the UDP phase, 4 querying over the master TCP connections, 6 waiting
// for a second master TCP try, 9 server attempts running, 10 a server reached, 8 logged in.
std::atomic<int32_t> nbStep{0};
std::atomic<int32_t> nbQueryState{0};  // 0 not sent, 1 sent, 2 failed, 3 group known, 4 server reached
// Holds the own group while nbQueryState is 3, and the failure code while it is 2.
std::atomic<int32_t> nbQueryResult{0};
// Keeps the fallback test to one start per login; StartTaskCB clears it once the state machine is
// in place, so the next login can start it again.
std::atomic<bool> gFallbackStarted{false};

// Task kinds, so each group of tasks is cleaned by kind: the start task and the state machine
// share 11, the query sender and watcher share 8.
constexpr int kStartType = 11, kQueryType = 8, kHelloType = 9;

// Removes the start and state-machine tasks and releases the login claim, so a new login may
// begin, before the callback gets -1 with the code.
void nb_fail(int code) {
  SessionTaskCleanNodesWithType(&gLoginSession.taskList, kStartType);
  ovc_close_master_tcp(&gLoginSession);
  gLoginCalled = false;
  ovc_device_report_state(-1, code);
}

// Sends a 24-byte datagram to every known server of groups 0 to 31, with the local random id's
// first two bytes at offset 20; a server whose address gives no text is skipped.
void hello_every_server() {
  for (int g = 0; g < 32; ++g) {
    ovc_netaddr_t a;
    for (int i = 0; ovc_group_server_at(g, i, &a); ++i) {
      uint8_t d[16 + 8] = {};
      ovc_build_head(d, 0x8003, 0x3F, 8);
      memcpy(d + 20, &gLocalRandomId, 2);
      char text[64];
      uint16_t port;
      if (ovc_netaddr_to_text(a, text, sizeof text, &port)) ovc_SendMessage(gUdpConn, d, sizeof d, text, port);
    }
  }
}

// Repeats the hello on each tick until gHelloAnswered marks the server reached (4); when the
// lifetime ends while the group is known but no server answered, the query fails with -1.
void HelloTaskCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  if (final) {
    if (nbQueryState == 3) {
      nbQueryResult = -1;
      nbQueryState = 2;
    }
    SessionTaskDeleteNode(&gLoginSession.taskList, task, false);
    return;
  }
  if (gHelloAnswered) {
    nbQueryState = 4;
    SessionTaskDeleteNode(&gLoginSession.taskList, task, true);
    return;
  }
  hello_every_server();
}

int add_task(uint32_t period, uint32_t lifetime, orvan_task_cb cb, int type) {
  orvan_task_t* t = orvan_TaskMng_Create(period, lifetime, 0, cb, nullptr);
  if (!t) return OVC_ER_RESOURCE;
  SessionTaskAddNode(&gLoginSession.taskList, type, t);
  return 0;
}

// Sends the own query each period until the watcher settles the state (2 or above) or the lifetime
// ends.
void QuerySenderCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  if (final || nbQueryState >= 2) {
    SessionTaskDeleteNode(&gLoginSession.taskList, task, !final);
    return;
  }
  ovc_device_send_own_query();
  if (nbQueryState == 0) nbQueryState = 1;
}

// Checks in order: refused uid, no permission (the flag is consumed), a known group, and only at
// the lifetime's end a silent master. Once settled, both query tasks go and the master TCP
// connections close; over UDP a known group starts the hello task.
void QueryWatcherCB(orvan_task_t*, uint32_t, uint16_t, void*, int final) {
  if (nbQueryState == 1 || nbQueryState == 0) {
    int g = ovc_device_own_group();
    if (gUidRefused) {
      nbQueryResult = OVC_ER_INVALID_UID;
      nbQueryState = 2;
    } else if (gNoPermission.exchange(false) || gLoginSession.failNoPermission) {
      nbQueryResult = OVC_ER_NO_PERMISSION;
      nbQueryState = 2;
    } else if (g >= 0) {
      nbQueryResult = g;
      nbQueryState = 3;
      if (!gTcpMode) add_task(100, ovc_device_scaled(5000), HelloTaskCB, kHelloType);
    } else if (final) {
      nbQueryResult = OVC_ER_MASTER_SILENT;
      nbQueryState = 2;
    }
  }
  if (nbQueryState >= 2 || final) {
    SessionTaskCleanNodesWithType(&gLoginSession.taskList, kQueryType);
    ovc_close_master_tcp(&gLoginSession);
  }
}

// With the group already known the query is skipped and state 3 is set at once; otherwise the
// sender runs every 500 ms and the watcher every 100 ms (both scaled), each for 5 s.
int query_start() {
  int g = ovc_device_own_group();
  if (g >= 0) {
    nbQueryResult = g;
    nbQueryState = 3;
    if (!gTcpMode) return add_task(100, ovc_device_scaled(5000), HelloTaskCB, kHelloType);
    return 0;
  }
  nbQueryState = 0;
  int rc = add_task(ovc_device_scaled(500), ovc_device_scaled(5000), QuerySenderCB, kQueryType);
  if (rc == 0) rc = add_task(100, ovc_device_scaled(5000), QueryWatcherCB, kQueryType);
  return rc;
}

// Step 8 is set first, so the final check in StateMachineCB does not fail a login that is already
// in.
void logged_in() {
  nbStep = 8;
  SessionTaskCleanNodesWithType(&gLoginSession.taskList, kHelloType);
  if (ovc_device_start_periodic_tasks(ovc_device_scaled(1000), 1) != 0) {
    nb_fail(OVC_ER_SOCKET);
    return;
  }
  if (gTcpMode) ovc_device_send_registration();
  SessionTaskCleanNodesWithType(&gLoginSession.taskList, kStartType);
  ovc_device_report_state(4, 0);
}

// Runs every 20 ms for a scaled 60 s. Example: the UDP query ends with MASTER_SILENT, so the
// master TCP connect starts; at gNbTcpStep 2 TCP mode begins and the query restarts (step 4); the
// group is known (3), so the server attempts begin (9); one connects, giving step 10 and state 4;
// the next tick logs in.
void StateMachineCB(orvan_task_t*, uint32_t, uint16_t, void*, int final) {
  if (!gLoginCalled) return;
  int step = nbStep;
  int q = nbQueryState;
  if (step == 0 || step == 10) {
    if (q == 2 && nbQueryResult == OVC_ER_MASTER_SILENT) {
      int t = gNbTcpStep;
      if (t == 0) {
        int rc = OVC_TcpConnectToMasterNB(&gLoginSession);
        if (rc != 0) return nb_fail(rc);
      } else if (t == 3) {
        // No master takes TCP either: only a reached fallback server makes another try worth it.
        int fs = gFallbackState;
        if (fs == 0 || fs == 2) return;  // a fallback server may still answer
        if (fs != 1) return nb_fail(OVC_ER_NO_SERVER);
        int rc = OVC_TcpConnectToMasterNB(&gLoginSession);
        if (rc != 0) return nb_fail(rc);
        nbStep = 6;
      } else if (t == 2) {
        gTcpMode = true;
        gNatType = 10;
        int rc = query_start();
        if (rc != 0) return nb_fail(rc);
        nbStep = 4;
      }
    } else if (q == 2) {
      return nb_fail(nbQueryResult);
    } else if (q == 4) {
      return logged_in();
    }
  } else if (step == 4) {
    if (q == 2) return nb_fail(nbQueryResult);
    if (q == 3) {
      int g = ovc_device_own_group();
      // A group without servers leaves step 4 waiting until the lifetime ends.
      if (g >= 0 && ovc_group_server_count(g) > 0) {
        nbStep = 9;
        if (ovc_device_tcp_servers_start() != 0) {
          nbQueryState = 2;
          return nb_fail(OVC_ER_SERVER_TCP);
        }
      }
    }
  } else if (step == 9) {
    int st = ovc_device_tcp_servers_state();
    if (st == 1) {
      ovc_device_tcp_servers_settle();
      nbQueryState = 4;
      nbStep = 10;
    } else if (st == 2) {
      ovc_device_tcp_servers_settle();
      nbQueryState = 2;
      return nb_fail(OVC_ER_SERVER_TCP);
    }
  } else if (step == 6) {
    if (gNbTcpStep == 3) return nb_fail(OVC_ER_MASTER_TCP);
    if (gNbTcpStep == 2) {
      gTcpMode = true;
      gNatType = 10;
      nbStep = 4;
      int rc = query_start();
      if (rc != 0) return nb_fail(rc);
    }
  }
  // At the lifetime's end any step but 8 fails: NO_SERVER when every fallback server failed, else
  // a timeout.
  if (final && gLoginCalled && nbStep != 8) nb_fail(gFallbackState == 3 ? OVC_ER_NO_SERVER : OVC_ER_TIMEOUT);
}

// Polls every 10 ms for a scaled 30 s until the masters are resolved, then starts the query, the
// fallback test and the state machine.
void StartTaskCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  if (!gLoginCalled) return;
  int ms = ovc_get_master_state();
  if (gOvcState == 1 || ms == 1) {
    int rc = query_start();
    // The fallback test may already run from the waiting branch below; then it is not started
    // again.
    if (rc == 0 && !gFallbackStarted.exchange(true)) rc = ovc_device_tcp_fallback_nb();
    if (rc != 0) return nb_fail(rc);
    gNbTcpStep = 0;
    nbStep = 0;
    if (add_task(20, ovc_device_scaled(60000), StateMachineCB, kStartType) != 0) return nb_fail(OVC_ER_RESOURCE);
    gFallbackStarted = false;
    SessionTaskDeleteNode(&gLoginSession.taskList, task, !final);
    return;
  }
  if (!final) {
    if (!gFallbackStarted.exchange(true)) {
      int rc = ovc_device_tcp_fallback_nb();
      if (rc != 0) return nb_fail(rc);
    }
    // Resolution failed for good: the fallback test tells "no names" from "no network".
    int fs = gFallbackState;
    // The resolver failed (2): a reached fallback server means the names did not resolve, and all
    // of them failing means no network.
    if (ms == 2 && (fs == 1 || fs == 3)) nb_fail(fs == 1 ? OVC_ER_MASTER_UNRESOLVED : OVC_ER_NO_SERVER);
    return;
  }
  nb_fail(OVC_ER_MASTER_UNRESOLVED);
}

}  // namespace

// Returns 0 once the start task is queued; every later outcome comes only through the callback.
int OVC_Device_LoginNB(const char* uid, const char* name, const char* password, OvcNbCallback callback,
                       void* user) {
  int claim = ovc_device_claim_login(uid);
  if (claim != 0) return claim;
  {
    ovc_close_master_tcp(&gLoginSession);
    OvcSessionLockGuard g;
    SessionTaskCleanAllNodes(&gLoginSession.taskList);
    ovc_session_reset(&gLoginSession);
    gUidRefused = false;
    gNoPermission = false;
    gTrackClosedIds = true;
    gTcpMode = false;
    gFallbackStarted = false;
    nbStep = 0;
    nbQueryState = 0;
    gLoginSession.nbCallback = callback;
    gLoginSession.nbUser = user;
    ovc_device_store_identity(uid, name, password);
  }
  // Outside the lock: the callback runs where it is reported from.
  ovc_device_report_state(1, 0);
  int rc = ovc_open_udp_socket();
  if (rc == 0) rc = ovc_open_lan_search_socket();
  if (rc != 0) {
    nb_fail(rc);
    return rc;
  }
  gLoginInfoFlags |= 1;
  gLoginReplyCount = 0;
  ovc_device_report_state(2, 0);
  // The resolver starts only when neither state shows the masters resolved; state 0 makes
  // StartTaskCB wait for its new result.
  if (gOvcState != 1 && ovc_get_master_state() != 1) {
    ovc_set_master_state(0);
    ovc_start_master_resolver_thread();
  }
  int added;
  {
    OvcSessionLockGuard g;
    added = add_task(10, ovc_device_scaled(30000), StartTaskCB, kStartType);
  }
  if (added != 0) {
    nb_fail(OVC_ER_RESOURCE);
    return OVC_ER_RESOURCE;
  }
  return 0;
}
