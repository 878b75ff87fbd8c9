// The TCP ways to a device, for networks that let no UDP through: the device query over TCP to
// the masters, the pre-check over TCP to the device's P2P servers, the TCP relay built on those
// connections, and the Internet check that tells "the masters are down" from "nothing is up".
//
// The tasks run on the task thread with gSessionLock held; the connection callbacks run on the
// connection manager's thread and take the same lock, so the session's TCP fields are only
// touched under it.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ovc_state.h"

int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet);
int FindGroupOfUid(const char* uid);
bool ovc_group_server_at(int group, int index, ovc_netaddr_t* out);
int ovc_group_server_count(int group);
void ovc_hold_shared_conn(TConnection* c);
extern std::atomic<uint8_t> AutoWakeUp;
void SendRelaySessionInfoRequest(TConnection* conn, const char* text, uint16_t port, SessionInfo* s,
                                 const RandomID* key, uint8_t value, int form);

// ---- Configuration ----------------------------------------------------------------------------

static const uint16_t kMasterTcpPorts[5] = {21047, 8080, 80, 443, 8000};
static std::atomic<uint16_t> gMasterTcpPorts[5] = {{21047}, {8080}, {80}, {443}, {8000}};

// The check hosts are the application's to choose: a library that dials fixed Internet hosts by
// itself would reach out from every test and every closed network. With none configured the
// check is not run and a dead TCP path gives the plain server error.
static std::mutex gCheckHostMu;
static char gCheckHosts[4][64];
static int gCheckHostCount = 0;
static uint16_t gCheckPort = 80;

int OVC_Set_NetCheck_Hosts(const char* const* hosts, int count) {
  if (count < 0 || count > 4 || (count > 0 && !hosts)) return OVC_ER_INVALID_ARG;
  std::lock_guard<std::mutex> g(gCheckHostMu);
  gCheckHostCount = 0;
  for (int i = 0; i < count; ++i) {
    if (!hosts[i] || strlen(hosts[i]) >= sizeof gCheckHosts[0]) return OVC_ER_INVALID_ARG;
    snprintf(gCheckHosts[i], sizeof gCheckHosts[i], "%s", hosts[i]);
  }
  gCheckHostCount = count;
  return 0;
}

void ovc_set_net_check_port(uint16_t port) { gCheckPort = port ? port : 80; }

void ovc_set_master_tcp_ports(const uint16_t* ports) {
  for (int i = 0; i < 5; ++i) gMasterTcpPorts[i] = ports && ports[i] ? ports[i] : kMasterTcpPorts[i];
}

uint16_t ovc_master_tcp_port(int k) { return gMasterTcpPorts[((k % 5) + 5) % 5]; }

void ovc_tcp_paths_reset() { TcpServerPort = 0; }

static std::atomic<int> gServerWaitScale{100};
void ovc_set_server_wait_scale(int percent) { gServerWaitScale = percent > 0 ? percent : 100; }
uint32_t ovc_server_wait_ms(uint32_t ms) { return (uint32_t)((uint64_t)ms * (uint32_t)gServerWaitScale / 100u); }

// ---- Connections --------------------------------------------------------------------------------

static void close_conn(TConnection** c) {
  if (*c && gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->destroyConnection(gOvcConnMgr, *c);
  *c = nullptr;
}

// A TCP client towards host:port (host order) with the given callbacks; null when it cannot be
// created or set up (a setup failure may already have run the failure callback, which finds no
// slot holding the connection yet).
static TConnection* tcp_client(const char* host, uint16_t port, TConnRecvCb recv, TConnReadyCb ready,
                               TConnFailCb fail, SessionInfo* s, TConnection** slot) {
  if (!gOvcConnMgr || !host || !host[0]) return nullptr;
  const TConnManagerOps* mops = TConnManager_ops(gOvcConnMgr);
  TConnection* c = nullptr;
  if (mops->createConnection(gOvcConnMgr, TCONN_TCP, TCONN_CLIENT, 0, &c) != 0 || !c) return nullptr;
  if (recv) c->ops()->setRecvCallback(c, recv, s);
  c->ops()->setErrorCallback(c, fail, s);
  // Held in its slot before set-up: an immediate answer finds it.
  *slot = c;
  uint16_t portNet = htons(port);
  if (TConn_setup(c, host, &portNet, ready, s, fail, s) != 0) {
    if (*slot == c) close_conn(slot);
    return nullptr;
  }
  int size = (int)OVC_RECV_BUFFER;
  if (recv) c->ops()->setOption(c, 0, &size);
  // Each datagram is written whole and answered at once: waiting to fill segments would only
  // hold acknowledgements back.
  int one = 1;
  if (recv && c->fd >= 0) setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *slot;
}

void CloseMasterTcpConnections(SessionInfo* s) {
  OvcSessionLockGuard g;
  for (int k = 0; k < 12; ++k) {
    close_conn(&s->masterTcpConn[k]);
    s->connMasterTcpUp[k] = 0;
    if (s->masterTcpState[k] != 1) s->masterTcpState[k] = 2;
  }
}

void CloseServerTcpConnections(SessionInfo* s) {
  OvcSessionLockGuard g;
  for (SessionServerEntry& e : s->servers)
    if (!e.tcpInUse && e.tcpConn) {
      if (s->tcpRelayConn == e.tcpConn) s->tcpRelayConn = nullptr;
      close_conn(&e.tcpConn);
    }
}

void ovc_close_fallback_tcp(SessionInfo* s) {
  OvcSessionLockGuard g;
  for (TConnection*& c : s->fallbackTcpConn) close_conn(&c);
}

// Every TCP connection of a record, when the record is let go: nothing else would close them.
void ovc_close_session_tcp(SessionInfo* s) {
  OvcSessionLockGuard g;
  for (TConnection*& c : s->masterTcpConn) close_conn(&c);
  for (TConnection*& c : s->fallbackTcpConn) close_conn(&c);
  for (SessionServerEntry& e : s->servers) close_conn(&e.tcpConn);
  s->tcpRelayConn = nullptr;
}

static bool session_live(SessionInfo* s) {
  if (!gSessionInfo || s < gSessionInfo || s >= gSessionInfo + gSessionTableSize) return false;
  return s->state != 0;
}

// Moves the TCP path on from one state to the next and starts the new state's clock, unless it
// has moved on already.
static void advance_tcp_state(SessionInfo* s, int32_t from, int32_t to) {
  if (s->tcpState != from) return;
  s->tcpState = to;
  s->tcpElapsed = 0;
}

static void TcpMasterConnected(TConnection* c, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (int k = 0; k < 12; ++k) {
    if (s->masterTcpConn[k] != c) continue;
    s->connMasterTcpUp[k] = 1;
    uint16_t expected = 0;
    TcpServerPort.compare_exchange_strong(expected, ovc_master_tcp_port(k));
    advance_tcp_state(s, 2, 4);
    return;
  }
}

static void TcpMasterClosed(TConnection* c, int, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (int k = 0; k < 12; ++k)
    if (s->masterTcpConn[k] == c) {
      close_conn(&s->masterTcpConn[k]);
      s->connMasterTcpUp[k] = 0;
    }
}

static void TcpServerConnected(TConnection* c, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (SessionServerEntry& e : s->servers) {
    if (e.tcpConn != c) continue;
    advance_tcp_state(s, 7, 9);
    s->tcpRelayConn = c;
    e.tcpStep = 9;
    return;
  }
}

static void TcpServerClosed(TConnection* c, int, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (SessionServerEntry& e : s->servers)
    if (e.tcpConn == c) {
      if (s->tcpRelayConn == c) s->tcpRelayConn = nullptr;
      // A relay whose connection broke cannot carry the session any more.
      if (e.tcpInUse && s->sendPathType == 3 && s->sendConn == c) s->sendConn = nullptr;
      close_conn(&e.tcpConn);
      e.tcpStep = 0;
    }
}

static void NetCheckConnected(TConnection* c, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (TConnection*& f : s->fallbackTcpConn)
    if (f == c) {
      s->netCheckState = 4;
      close_conn(&f);
    }
}

static void NetCheckClosed(TConnection* c, int, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!session_live(s)) return;
  for (TConnection*& f : s->fallbackTcpConn)
    if (f == c) close_conn(&f);
}

// ---- TCP path -----------------------------------------------------------------------------------

static uint32_t step_limit() { return ovc_server_wait_ms(59999); }

// Whether a request last sent at `last` (-1: never) is to be sent again at `now`.
static bool due(int32_t last, int32_t now, int32_t gap) { return last < 0 || now - last >= gap; }

// A state that waits for a connection: after `limit` it gives up to `next`.
static void wait_or(SessionInfo* s, uint32_t period, int32_t limit, int32_t next) {
  s->tcpElapsed += (int32_t)period;
  if (s->tcpElapsed > limit) s->tcpState = next;
}

// A relay state's clock: false, with the state set to `next`, once `limit` has passed.
static bool relay_wait(SessionInfo* s, uint32_t period, int32_t limit, int32_t next) {
  if (s->tcpElapsed > limit) {
    s->tcpState = next;
    return false;
  }
  s->tcpElapsed += (int32_t)period;
  return true;
}

// Whether a server entry's TCP address is the sender's.
static bool same_tcp_addr(const SessionServerEntry& e, const ovc_netaddr_t& sender) {
  return e.tcpAddr.port && e.tcpAddr.port == sender.port && memcmp(e.tcpAddr.addr, sender.addr, 16) == 0;
}

static void add_tcp_task(SessionInfo* s, orvan_task_cb cb, int32_t state) {
  OvcSessionLockGuard g;
  orvan_task_t* t = orvan_TaskMng_Create(20, 0, 0, cb, s);
  if (!t) return;
  SessionTaskAddNode(&s->taskList, 4, t);
  s->tcpElapsed = 0;
  s->tcpState = state;
}

static bool entry_text(const ovc_netaddr_t& a, char* text, size_t size, uint16_t* port) {
  return a.port && ovc_netaddr_to_text(a, text, size, port);
}

static void send_precheck_tcp(SessionInfo* s, SessionServerEntry& e) {
  char text[64];
  uint16_t port;
  if (!e.tcpConn || !entry_text(e.tcpAddr, text, sizeof text, &port)) return;
  bool wake = AutoWakeUp && e.version > 18 && s->onlineCheckState != 1 && s->onlineCheckState != 2;
  uint8_t d[16 + 24];
  int len = ovc_build_precheck(d, s, wake);
  ovc_SendMessage(e.tcpConn, d, len, text, port);
}

static void TcpConnectTaskCB(orvan_task_t* task, uint32_t period, uint16_t, void* user, int final) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (final) {
    SessionTaskDeleteNode(&s->taskList, task, false);
    return;
  }
  const int32_t limit = (int32_t)step_limit();
  switch (s->tcpState) {
    case 1: {
      // A connect that started before the masters were known waits here for them.
      if (ovc_get_master_state() != 1) break;
      int masters = 0;
      for (int k = 0; k < 12; ++k) {
        char host[128];
        uint16_t p;
        if (ovc_master_entry(k, host, sizeof host, &p)) ++masters;
      }
      if (masters == 0) break;
      for (int k = 0; k < 12; ++k) {
        char host[128];
        uint16_t p;
        if (!ovc_master_entry(k, host, sizeof host, &p)) continue;
        close_conn(&s->masterTcpConn[k]);
        s->connMasterTcpUp[k] = 0;
        s->connMasterTcpLastSend[k] = -1;
        if (!tcp_client(host, ovc_master_tcp_port(k), OVC_TCP_RecvCB, TcpMasterConnected, TcpMasterClosed, s,
                        &s->masterTcpConn[k]))
          break;
      }
      // A master may have accepted during set-up already.
      if (s->tcpState == 1) s->tcpState = 2;
      s->tcpElapsed = 0;
      break;
    }
    case 2:
      wait_or(s, period, limit, 3);
      break;
    case 4:
      s->tcpElapsed += (int32_t)period;
      for (int k = 0; k < 12; ++k) {
        if (!s->connMasterTcpUp[k] || !s->masterTcpConn[k]) continue;
        if (s->tcpElapsed > limit) {
          s->tcpState = 6;
          break;
        }
        if (!due(s->connMasterTcpLastSend[k], s->tcpElapsed, 1000)) continue;
        s->connMasterTcpLastSend[k] = s->tcpElapsed;
        char host[128];
        uint16_t p;
        if (ovc_master_entry(k, host, sizeof host, &p))
          _OVC_SendQuryDevice5(s->masterTcpConn[k], host, 0, s->uid, 0, htons(ovc_master_tcp_port(k)));
      }
      break;
    case 5: {
      int gi = FindGroupOfUid(s->uid);
      int n = gi >= 0 ? ovc_group_server_count(gi) : 0;
      uint16_t tport = TcpServerPort;
      for (int i = 0; i < n && i < OVC_SESSION_SERVERS && tport; ++i) {
        ovc_netaddr_t a;
        if (!ovc_group_server_at(gi, i, &a)) break;
        SessionServerEntry& e = s->servers[i];
        a.flag = 1;
        a.port = htons(tport);
        e.tcpAddr = a;
        e.tcpStep = 0;
        e.lastSend = -1;
        close_conn(&e.tcpConn);
        char text[64];
        uint16_t port;
        if (!ovc_netaddr_to_text(a, text, sizeof text, &port)) break;
        if (!tcp_client(text, tport, OVC_TCP_RecvCB, TcpServerConnected, TcpServerClosed, s, &e.tcpConn)) break;
      }
      if (s->tcpState == 5) s->tcpState = 7;
      s->tcpElapsed = 0;
      break;
    }
    case 7:
      wait_or(s, period, limit, 8);
      break;
    case 9:
      s->tcpElapsed += (int32_t)period;
      for (SessionServerEntry& e : s->servers) {
        if (e.tcpStep != 9) continue;
        if (s->tcpElapsed > limit) {
          s->tcpState = 11;
          break;
        }
        if (!due(e.lastSend, s->tcpElapsed, 1000)) continue;
        e.lastSend = s->tcpElapsed;
        send_precheck_tcp(s, e);
      }
      // With no connection left to ask the wait still ends.
      if (s->tcpState == 9 && s->tcpElapsed > limit) s->tcpState = 11;
      break;
    case 3: case 8: case 10: case 11:
      SessionTaskDeleteNode(&s->taskList, task, true);
      break;
    default:
      break;  // 6 idles; the relay states belong to the relay task
  }
}

void AddTcpConnectTask(SessionInfo* s) { add_tcp_task(s, TcpConnectTaskCB, 1); }

// ---- TCP relay ----------------------------------------------------------------------------------


static void TcpRelayTaskCB(orvan_task_t* task, uint32_t period, uint16_t, void* user, int final) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (final) {
    SessionTaskDeleteNode(&s->taskList, task, false);
    return;
  }
  const int32_t limit = (int32_t)step_limit();
  const int st = s->tcpState;
  if (st == 14 || st == 17 || st == 18) {
    SessionTaskDeleteNode(&s->taskList, task, true);
    return;
  }
  if (st == 12 || st == 13) {
    if (!relay_wait(s, period, limit, 14)) return;
    for (SessionServerEntry& e : s->servers) {
      if ((e.tcpStep != 9 && e.tcpStep != 12) || !e.tcpConn || !due(e.lastSend, s->tcpElapsed, 2000)) continue;
      char text[64];
      uint16_t port;
      if (!entry_text(e.tcpAddr, text, sizeof text, &port)) continue;
      e.lastSend = s->tcpElapsed;
      if (AutoWakeUp && e.version > 19) SendRelayRequest2(e.tcpConn, text, port, s, &s->randomId, s->knockForm);
      else SendRelayRequest(e.tcpConn, text, port, s, &s->randomId, s->knockForm);
    }
    return;
  }
  if (st == 15 || st == 16) {
    if (!relay_wait(s, period, limit, 17)) return;
    for (SessionServerEntry& e : s->servers) {
      if (e.tcpStep != 15 || !e.tcpConn || !due(e.lastSend, s->tcpElapsed, 2000)) continue;
      if (s->tcpState == 15) {
        s->tcpState = 16;
        e.tcpInUse = 1;
      } else if (!e.tcpInUse) {
        continue;
      }
      char text[64];
      uint16_t port;
      if (!entry_text(e.tcpAddr, text, sizeof text, &port)) continue;
      e.lastSend = s->tcpElapsed;
      SendRelaySessionInfoRequest(e.tcpConn, text, port, s, &s->randomId, 1, s->knockForm);
    }
  }
}

void AddTcpRelayTask(SessionInfo* s) { add_tcp_task(s, TcpRelayTaskCB, 12); }

// A relay answer that came over one of the session's server connections.
void OnRelayAnswerTcp(SessionInfo* s, const ovc_netaddr_t& sender, int result) {
  for (SessionServerEntry& e : s->servers) {
    if (!same_tcp_addr(e, sender)) continue;
    if (e.tcpStep == 9 || e.tcpStep == 12) {
      if (result == -7) {
        e.tcpStep = 13;
      } else if (result == 0) {
        e.lastSend = -1;
        e.tcpStep = 15;
        s->tcpState = 15;
        s->tcpElapsed = 0;
      }
    } else if (e.tcpStep == 13 && result == 0) {
      e.lastSend = -1;
      e.tcpStep = 15;
      advance_tcp_state(s, 12, 15);
    }
    return;
  }
}

// The relay's open counts only on the connection of the entry that asked it (step 15): the
// session then sends on that connection, which the close of the other streams leaves open. On
// another stream (a master's, or a server's not in use) the session would keep a connection the
// connect's end destroys.
bool MarkTcpRelayEntryDone(SessionInfo* s, const ovc_netaddr_t& sender, TConnection* conn) {
  for (SessionServerEntry& e : s->servers)
    if (same_tcp_addr(e, sender) && e.tcpStep == 15 && e.tcpConn == conn) {
      e.tcpStep = 18;
      e.lastSend = -1;
      e.tcpInUse = 1;
      return true;
    }
  return false;
}

// A pre-check answer over TCP: the path is through to the device's servers.
void ovc_tcp_precheck_answered(SessionInfo* s, const ovc_netaddr_t& sender) {
  advance_tcp_state(s, 9, 10);
  for (SessionServerEntry& e : s->servers)
    if (same_tcp_addr(e, sender) && e.tcpStep == 9) {
      e.tcpStep = 12;
      e.lastSend = -1;
      return;
    }
}

// ---- Internet check -----------------------------------------------------------------------------

static void NetCheckTaskCB(orvan_task_t* task, uint32_t, uint16_t, void* user, int final) {
  auto* s = static_cast<SessionInfo*>(user);
  OvcSessionLockGuard g;
  if (final) {
    if (s->netCheckState != 4) s->netCheckState = 3;
    SessionTaskDeleteNode(&s->taskList, task, false);
    return;
  }
  if (s->netCheckState == 4) {
    SessionTaskDeleteNode(&s->taskList, task, true);
    return;
  }
  if (s->netCheckState != 1) return;
  char hosts[4][64];
  int n;
  uint16_t port;
  {
    std::lock_guard<std::mutex> lk(gCheckHostMu);
    n = gCheckHostCount;
    memcpy(hosts, gCheckHosts, sizeof hosts);
    port = gCheckPort;
  }
  bool failed = false;
  s->netCheckState = 2;
  for (int i = 0; i < n && !failed; ++i) {
    close_conn(&s->fallbackTcpConn[i]);
    failed = !tcp_client(hosts[i], port, nullptr, NetCheckConnected, NetCheckClosed, s, &s->fallbackTcpConn[i]);
  }
  // A host may have answered during set-up; otherwise a failed step ends the check.
  if (failed && s->netCheckState != 4) s->netCheckState = 3;
}

void AddNetCheckTask(SessionInfo* s) {
  {
    std::lock_guard<std::mutex> lk(gCheckHostMu);
    if (gCheckHostCount == 0) return;
  }
  OvcSessionLockGuard g;
  orvan_task_t* t = orvan_TaskMng_Create(20, ovc_server_wait_ms(10000), 0, NetCheckTaskCB, s);
  if (!t) return;
  SessionTaskAddNode(&s->taskList, 7, t);
  s->netCheckState = 1;
}

// The Internet check on a record of its own, waited for: 0 when a check host answered,
// -41 when none did, -1 when it cannot run (not initialised, no free record, no host set).
int NetworkDetectTest() {
  if (!ovc_initialized()) return -1;
  {
    std::lock_guard<std::mutex> lk(gCheckHostMu);
    if (gCheckHostCount == 0) return -1;
  }
  if (orvan_SockTaskMng_Init() != 0) {
    printf("orvan_SockTaskMng_Init failed\n");
    return -1;
  }
  int sid = ovc_get_free_session();
  if (sid < 0) return -1;
  SessionInfo* s = ovc_session_at(sid);
  {
    OvcSessionLockGuard g;
    s->peerReached = 1;
  }
  AddNetCheckTask(s);
  int result = -1;
  for (;;) {
    if (!ovc_initialized()) return -1;  // the record went with the module
    int st;
    {
      OvcSessionLockGuard g;
      st = s->netCheckState;
    }
    if (st == 4) result = 0;
    else if (st == 3) result = OVC_ER_NO_SERVER;
    else if (st == 0) result = -1;
    else {
      usleep(50 * 1000);
      continue;
    }
    break;
  }
  if (ovc_initialized()) ovc_session_release(s);
  return result;
}
