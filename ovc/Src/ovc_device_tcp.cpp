// The device's TCP leg, used when UDP to the masters goes unanswered: TCP connections to every
// master (one port per entry), the own-group query on them, one TCP connection to a server of the
// own group that then carries the registration, and a plain reachability test against the fixed
// fallback servers. Every message on these streams is a whole datagram, head first.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ovc_device_internal.h"

extern orv_mutex_t gMasterTcpLock;
extern std::atomic<int32_t> DetectNetworkTimeout;
int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet);
bool ovc_group_server_at(int group, int index, ovc_netaddr_t* out);

std::atomic<uint16_t> TcpServerPort{0};
std::atomic<int32_t> gNbTcpStep{0};
std::atomic<int32_t> gFallbackState{0};

namespace {

std::atomic<int> masterTcpUp{0};
std::atomic<int> masterTcpPending{0};

// The chosen server connection and the attempts still open (guarded by gMasterTcpLock). An
// attempt is forgotten (and closed) as soon as it fails or loses the race, so a late callback of a
// closed attempt finds nothing and changes nothing.
TConnection* gServerTcpConn = nullptr;
char gServerTcpText[64];
uint16_t gServerTcpPort = 0;
constexpr int kMaxAttempts = 32;
struct ServerAttempt {
  TConnection* conn;
  bool pending;
};
ServerAttempt gServerAttempts[kMaxAttempts];
int gServerAttemptCount = 0;
std::atomic<int> gServerFailed{0};
// Set by the last start: when every attempt fails, try again one retry period later.
bool gServerRetry = false;
orvan_task_t* gServerRetryTask = nullptr;
orvan_task_t* gServerRerunTask = nullptr;
std::atomic<uint32_t> gServerRetryMs{300000};

// The fixed fallback servers: none unless configured, so a device never reaches out to
// addresses nobody chose.
char gFallbackHosts[4][64];
uint16_t gFallbackPort = 80;
TConnection* gFallbackConns[4];
// Whether an attempt's outcome has been counted: a set-up that fails at once has already run the
// failure callback, and counting it again would end the wait while others are still open.
bool gFallbackSettled[4];
std::atomic<int> gFallbackPending{0};
std::atomic<bool> gFallbackReached{false};

struct TcpLock {
  TcpLock() { orv_mutex_lock(&gMasterTcpLock, 1); }
  ~TcpLock() { orv_mutex_unlock(&gMasterTcpLock); }
};

// For paths that may create tasks or touch sessions under the stream lock: the session lock
// first, as the task thread (which runs with it held) takes them.
struct SessionThenTcpLock {
  OvcSessionLockGuard session;
  TcpLock tcp;
};

void sleep_ms(uint32_t ms) {
  timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

void destroy(TConnection* c) {
  if (c && gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->destroyConnection(gOvcConnMgr, c);
}

TConnection* new_tcp_client() {
  if (!gOvcConnMgr) return nullptr;
  TConnection* c = nullptr;
  if (TConnManager_ops(gOvcConnMgr)->createConnection(gOvcConnMgr, TCONN_TCP, TCONN_CLIENT, 0, &c) != 0) return nullptr;
  c->ops()->setRecvCallback(c, OVC_TCP_RecvCB, nullptr);
  return c;
}

void learn_local_addr(TConnection* c) {
  char text[64];
  uint16_t port = 0;
  if (c->ops()->getLocalAddress(c, text, sizeof text, &port) != 0) return;
  const char* v4 = strncmp(text, "::ffff:", 7) == 0 ? text + 7 : text;
  if (strchr(v4, ':')) return;
  in_addr a{};
  if (inet_pton(AF_INET, v4, &a) != 1) return;
  gsLocalNetworkInfo.valid = 1;
  if (gsLocalNetworkInfo.count == 0) gsLocalNetworkInfo.count = 1;
  gsLocalNetworkInfo.slots[0][1] = 2;
  memcpy(gsLocalNetworkInfo.slots[0] + 4, &a, 4);
}

// ---- Masters --------------------------------------------------------------------------------------

int master_index(SessionInfo* s, TConnection* c) {
  for (int i = 0; i < 12; ++i)
    if (s->masterTcpConn[i] == c) return i;
  return -1;
}

void master_ready(TConnection* c, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  {
    TcpLock g;
    int i = master_index(s, c);
    if (i < 0) return;
    s->masterTcpState[i] = 1;
    TcpServerPort = ovc_master_tcp_port(i);
  }
  masterTcpUp++;
  masterTcpPending--;
}

void master_failed(TConnection* c, int, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  TcpLock g;
  int i = master_index(s, c);
  if (i < 0) return;
  s->masterTcpState[i] = 2;
  masterTcpPending--;
}

// A master stream that ends later is only marked; the login thread closes it.
void master_error(TConnection* c, int, void* user) {
  auto* s = static_cast<SessionInfo*>(user);
  TcpLock g;
  int i = master_index(s, c);
  if (i >= 0) s->masterTcpState[i] = 0;
}

int ovc_start_master_tcp(SessionInfo* s) {
  masterTcpUp = 0;
  for (int i = 0; i < 12; ++i) {
    char host[128];
    uint16_t udpPort;
    if (!ovc_master_entry(i, host, sizeof host, &udpPort)) continue;
    TConnection* c = new_tcp_client();
    if (!c) return OVC_ER_RESOURCE;
    {
      TcpLock g;
      destroy(s->masterTcpConn[i]);
      s->masterTcpConn[i] = c;
      s->masterTcpState[i] = 0;
    }
    masterTcpPending++;
    c->ops()->setErrorCallback(c, master_error, s);
    uint16_t port = htons(ovc_master_tcp_port(i));
    if (TConn_setup(c, host, &port, master_ready, s, master_failed, s) != 0) {
      TcpLock g;
      // The failure callback may have counted this attempt already.
      if (s->masterTcpState[i] != 2) masterTcpPending--;
      s->masterTcpState[i] = 2;
      continue;
    }
    int sixteen = OVC_HEAD_SIZE;
    c->ops()->setOption(c, 0, &sixteen);
  }
  return 0;
}

// ---- Servers of the own group ---------------------------------------------------------------------

ServerAttempt* find_attempt(TConnection* c) {
  for (int i = 0; i < gServerAttemptCount; ++i)
    if (gServerAttempts[i].conn == c) return &gServerAttempts[i];
  return nullptr;
}

int pending_attempts() {
  int n = 0;
  for (int i = 0; i < gServerAttemptCount; ++i) n += gServerAttempts[i].conn && gServerAttempts[i].pending;
  return n;
}

// Drops closed attempts from the table so that repeated starts never run out of room.
void compact_attempts() {
  int k = 0;
  for (int i = 0; i < gServerAttemptCount; ++i)
    if (gServerAttempts[i].conn) gServerAttempts[k++] = gServerAttempts[i];
  for (int i = k; i < gServerAttemptCount; ++i) gServerAttempts[i] = ServerAttempt{nullptr, false};
  gServerAttemptCount = k;
}

void forget_attempt(ServerAttempt* a) {
  destroy(a->conn);
  a->conn = nullptr;
  a->pending = false;
}

void ServerRetryCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final);

// Caller holds the lock. Every attempt of a retrying start failed: start again one period later.
void maybe_schedule_retry() {
  if (!gServerRetry || gServerTcpConn || pending_attempts() > 0 || gServerRetryTask) return;
  uint32_t ms = gServerRetryMs;
  gServerRetryTask = orvan_TaskMng_Create(ms, ms, 0, ServerRetryCB, nullptr);
}

bool device_wants_server_stream() { return gLoginCalled && gTcpMode && ovc_initialized(); }

// Runs at its end only (its first call comes at once): the period is the wait before the retry.
void ServerRetryCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  if (!final) return;
  {
    SessionThenTcpLock g;
    if (gServerRetryTask == task) gServerRetryTask = nullptr;
  }
  if (device_wants_server_stream()) ovc_device_tcp_to_servers(0, 1);
}

// The chosen stream ended: choose again on the task thread, not in the connection's callback.
void ServerRerunCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  {
    SessionThenTcpLock g;
    if (gServerRerunTask == task) gServerRerunTask = nullptr;
  }
  if (!final) orvan_TaskMng_Delete(task);
  if (device_wants_server_stream()) ovc_device_tcp_to_servers(0, 1);
}

void server_ready(TConnection* c, void*) {
  TcpLock g;
  ServerAttempt* a = find_attempt(c);
  if (!a) return;
  a->pending = false;
  if (gServerTcpConn) {
    forget_attempt(a);  // another server was faster
    return;
  }
  gServerTcpConn = c;
  sockaddr_storage peer = c->peerAddr;
  if (peer.ss_family == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&peer);
    gServerTcpPort = ntohs(s4->sin_port);
    inet_ntop(AF_INET, &s4->sin_addr, gServerTcpText, sizeof gServerTcpText);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&peer);
    gServerTcpPort = ntohs(s6->sin6_port);
    inet_ntop(AF_INET6, &s6->sin6_addr, gServerTcpText, sizeof gServerTcpText);
  }
}

void server_failed(TConnection* c, int, void*) {
  SessionThenTcpLock g;
  ServerAttempt* a = find_attempt(c);
  if (!a) return;
  gServerFailed++;
  forget_attempt(a);
  maybe_schedule_retry();
}

void server_error(TConnection* c, int, void*) {
  SessionThenTcpLock g;
  ServerAttempt* a = find_attempt(c);
  if (!a) return;
  bool chosen = gServerTcpConn == c;
  if (chosen) {
    // Registrations go nowhere until a new stream is chosen; sessions carried by this one end.
    ovc_device_server_stream_lost(c);
    gServerTcpConn = nullptr;
  }
  forget_attempt(a);
  if (chosen && !gServerRerunTask && device_wants_server_stream())
    gServerRerunTask = orvan_TaskMng_Create(10, 0, 0, ServerRerunCB, nullptr);
}

}  // namespace

int OVC_TcpConnectToMaster(SessionInfo* s) {
  masterTcpPending = 0;
  if (ovc_start_master_tcp(s) != 0) return -1;
  // A master that drops connection requests would hold the caller for the system's connect
  // time-out (minutes); the wait ends with the non-blocking watcher's 30 s.
  const uint32_t limit = ovc_device_scaled(30000), start = orv_monotonic_ms();
  for (;;) {
    if (masterTcpUp > 0) {
      gTcpMode = true;
      gNatType = 10;
      return 1;
    }
    if (masterTcpPending <= 0) return -1;
    if ((s->callerSid ? s->stopConnect : ConnectStopFlag.load()) ||
        orv_ms_elapsed(orv_monotonic_ms(), start) >= limit) {
      ovc_close_master_tcp(s);
      return -1;
    }
    sleep_ms(30);
  }
}

static void MasterTcpWatchCB(orvan_task_t* task, uint32_t, uint16_t, void* user, int final) {
  auto* s = static_cast<SessionInfo*>(user);
  if (masterTcpUp > 0 || masterTcpPending <= 0 || final) {
    gNbTcpStep = masterTcpUp > 0 ? 2 : 3;
    SessionTaskDeleteNode(&s->taskList, task, !final);
  }
}

int OVC_TcpConnectToMasterNB(SessionInfo* s) {
  gNbTcpStep = 1;
  masterTcpPending = 0;
  int rc = ovc_start_master_tcp(s);
  if (rc != 0) return rc;
  orvan_task_t* t = orvan_TaskMng_Create(30, 30000, 0, MasterTcpWatchCB, s);
  if (!t) return OVC_ER_RESOURCE;
  SessionTaskAddNode(&s->taskList, 4, t);
  return 0;
}

void ovc_close_master_tcp(SessionInfo* s) {
  TcpLock g;
  for (int i = 0; i < 12; ++i) {
    destroy(s->masterTcpConn[i]);
    s->masterTcpConn[i] = nullptr;
    if (s->masterTcpState[i] != 1) s->masterTcpState[i] = 2;
  }
}

int ovc_send_own_query_tcp(SessionInfo* s) {
  int sent = 0;
  TcpLock g;
  for (int i = 0; i < 12; ++i) {
    if (!s->masterTcpConn[i] || s->masterTcpState[i] != 1) continue;
    char host[128];
    uint16_t p;
    if (!ovc_master_entry(i, host, sizeof host, &p)) continue;
    if (_OVC_SendQuryDevice5(s->masterTcpConn[i], host, 0, gLocalUid, 1, ovc_master_tcp_port(i)) > 0) ++sent;
  }
  return sent;
}

// Caller holds the session lock. Sessions carried by a server stream that ended let go of it:
// the stream is closed right after, and nothing may send on it later.
void ovc_device_server_stream_lost(TConnection* c) {
  for (int i = 0; i < gSessionTableSize; ++i) {
    SessionInfo& r = gSessionInfo[i];
    if (r.state == 0) continue;
    for (TConnection** p : {&r.sendConn, &r.relayConn, &r.tcpRelayConn, &r.p2pConn, &r.lanConn})
      if (*p == c) *p = nullptr;
  }
}

void ovc_set_server_retry_ms(uint32_t ms) { gServerRetryMs = ms ? ms : 300000; }

int ovc_device_tcp_servers_start(int retry) {
  int g = ovc_device_own_group();
  if (g < 0) return -1;
  uint16_t tcpPort = TcpServerPort ? TcpServerPort.load() : ovc_master_tcp_port(0);
  SessionThenTcpLock lk;
  gServerRetry = retry != 0;
  if (gServerTcpConn || pending_attempts() > 0) return 0;  // chosen already, or attempts under way
  compact_attempts();
  gServerFailed = 0;
  int started = 0;
  ovc_netaddr_t a;
  for (int i = 0; ovc_group_server_at(g, i, &a) && gServerAttemptCount < kMaxAttempts; ++i) {
    char text[64];
    uint16_t udpPort;
    if (!ovc_netaddr_to_text(a, text, sizeof text, &udpPort)) continue;
    TConnection* c = new_tcp_client();
    if (!c) break;
    ServerAttempt& at = gServerAttempts[gServerAttemptCount++];
    at = ServerAttempt{c, true};
    c->ops()->setErrorCallback(c, server_error, nullptr);
    uint16_t port = htons(tcpPort);
    if (TConn_setup(c, text, &port, server_ready, nullptr, server_failed, nullptr) != 0) {
      // A set-up that fails at once may have run server_failed already, which counted the
      // attempt and forgot it: count it only if it is still here.
      if (at.conn == c) {
        gServerFailed++;
        forget_attempt(&at);
      }
      continue;
    }
    int sixteen = OVC_HEAD_SIZE;
    c->ops()->setOption(c, 0, &sixteen);
    ++started;
  }
  if (started == 0) maybe_schedule_retry();
  return started > 0 ? 0 : -1;
}

int ovc_device_tcp_servers_state() {
  TcpLock g;
  if (gServerTcpConn) return 1;
  return pending_attempts() <= 0 ? 2 : 0;
}

void ovc_device_tcp_servers_settle() {
  TcpLock g;
  for (int i = 0; i < gServerAttemptCount; ++i)
    if (gServerAttempts[i].conn && gServerAttempts[i].conn != gServerTcpConn) forget_attempt(&gServerAttempts[i]);
  compact_attempts();
}

int ovc_device_tcp_to_servers(int wait, int retry) {
  if (ovc_device_tcp_servers_start(retry) != 0) return -1;
  if (!wait) return 0;
  // Measured on the monotonic clock: counted sleeps stretch the wait on a busy machine.
  const uint32_t limit = ovc_device_scaled(90000), start = orv_monotonic_ms();
  while (orv_ms_elapsed(orv_monotonic_ms(), start) < limit) {
    int st = ovc_device_tcp_servers_state();
    if (st != 0) break;
    sleep_ms(10);
  }
  int st = ovc_device_tcp_servers_state();
  ovc_device_tcp_servers_settle();
  // A stream counts unless the login record says a peer is still being reached (1). Nothing in
  // the login sets that byte (the record is zeroed when a login starts; only connects set it on
  // their own session records), so a chosen stream gives 1.
  uint8_t reached;
  {
    OvcSessionLockGuard g;
    reached = gLoginSession.peerReached;
  }
  return st == 1 && reached != 1 ? 1 : -1;
}

int ovc_send_on_server_tcp(uint8_t* d, int len) {
  // The send may wait for room up to its deadline: it runs on a reference taken under the lock,
  // not under the lock itself, which the connection thread's callbacks need meanwhile.
  TConnection* c;
  char text[sizeof gServerTcpText];
  uint16_t port;
  {
    TcpLock g;
    if (!gServerTcpConn) return 0;
    c = gServerTcpConn;
    c->ops()->incRef(c);
    memcpy(text, gServerTcpText, sizeof text);
    port = gServerTcpPort;
  }
  int rc = ovc_SendMessage(c, d, len, text, port);
  c->ops()->decRef(c);
  return rc;
}

bool ovc_device_is_server_stream(TConnection* c) {
  if (!c) return false;
  TcpLock g;
  return c == gServerTcpConn;
}

void ovc_device_set_server_stream(TConnection* c, const char* text, uint16_t port) {
  TcpLock g;
  gServerTcpConn = c;
  snprintf(gServerTcpText, sizeof gServerTcpText, "%s", text ? text : "");
  gServerTcpPort = port;
}

bool ovc_device_owns_tcp_conn(TConnection* c) {
  if (!c) return false;
  TcpLock g;
  if (c == gServerTcpConn || find_attempt(c)) return true;
  return master_index(&gLoginSession, c) >= 0;
}

// ---- Fallback servers -----------------------------------------------------------------------------

void ovc_set_fallback_servers(const char* const hosts[4], uint16_t port) {
  for (int i = 0; i < 4; ++i) snprintf(gFallbackHosts[i], sizeof gFallbackHosts[i], "%s", hosts && hosts[i] ? hosts[i] : "");
  gFallbackPort = port ? port : 80;
}

// Counts the outcome of one attempt once; false for a connection that is no attempt (any more).
static bool settle_fallback(TConnection* c) {
  TcpLock g;
  for (int i = 0; i < 4; ++i)
    if (c && gFallbackConns[i] == c && !gFallbackSettled[i]) {
      gFallbackSettled[i] = true;
      gFallbackPending--;
      return true;
    }
  return false;
}

static void fallback_ready(TConnection* c, void*) {
  if (!settle_fallback(c)) return;
  gFallbackReached = true;
  // One reached server settles the test, whatever failed before it.
  gFallbackState = 1;
  // The network-watch task reads the local addresses under the session lock.
  OvcSessionLockGuard g;
  if (!gsLocalNetworkInfo.valid) learn_local_addr(c);
}

static void fallback_failed(TConnection* c, int, void*) {
  if (!settle_fallback(c)) return;
  int left = gFallbackPending;
  // Failed for good only when no attempt is left open; a reached server stays reached.
  int st = gFallbackState;
  while (st != 1 && !gFallbackState.compare_exchange_weak(st, left <= 0 ? 3 : 2)) {
  }
}

static int start_fallback() {
  int started = 0;
  TcpLock g;
  // Every attempt counts as open from the start, so an early failure is never taken for the last.
  for (int i = 0; i < 4; ++i) {
    destroy(gFallbackConns[i]);
    gFallbackConns[i] = nullptr;
    if (gFallbackHosts[i][0]) gFallbackPending++;
  }
  for (int i = 0; i < 4; ++i) {
    if (!gFallbackHosts[i][0]) continue;
    TConnection* c = new_tcp_client();
    if (!c) return OVC_ER_RESOURCE;
    gFallbackConns[i] = c;
    gFallbackSettled[i] = false;
    uint16_t port = htons(gFallbackPort);
    if (TConn_setup(c, gFallbackHosts[i], &port, fallback_ready, nullptr, fallback_failed, nullptr) != 0) {
      fallback_failed(c, 0, nullptr);  // counted once, whether or not set-up reported it already
      continue;
    }
    ++started;
  }
  return started;
}

static void close_fallback() {
  TcpLock g;
  for (TConnection*& c : gFallbackConns) {
    destroy(c);
    c = nullptr;
  }
}

int ovc_device_tcp_fallback() {
  gFallbackReached = false;
  gFallbackPending = 0;
  if (start_fallback() <= 0) {
    close_fallback();
    return -1;
  }
  int rc = -1;
  // The application's network-detection time-out (10 s unless it set one).
  const int32_t detect = DetectNetworkTimeout;
  const uint32_t limit = ovc_device_scaled(detect > 0 ? (uint32_t)detect : 10000), start = orv_monotonic_ms();
  while (orv_ms_elapsed(orv_monotonic_ms(), start) < limit) {
    if (gFallbackReached) {
      rc = 0;
      break;
    }
    if (gFallbackPending <= 0 || ConnectStopFlag) break;
    sleep_ms(100);
  }
  if (gFallbackReached) rc = 0;  // reached during the last sleep
  close_fallback();
  return rc;
}

static void FallbackCloseCB(orvan_task_t* task, uint32_t, uint16_t, void*, int final) {
  if (gFallbackState == 1 || gFallbackPending <= 0 || final) {
    close_fallback();
    if (!final) orvan_TaskMng_Delete(task);
  }
}

int ovc_device_tcp_fallback_nb() {
  gFallbackState = 0;
  gFallbackPending = 0;
  int n = start_fallback();
  if (n < 0) return n;
  if (n == 0) {
    // Nothing to try: the test has failed at once.
    gFallbackState = 3;
    return 0;
  }
  orvan_task_t* t = orvan_TaskMng_Create(100, 65000, 0, FallbackCloseCB, nullptr);
  return t ? 0 : OVC_ER_RESOURCE;
}

// Called at the module's end while the connection manager still runs: every stream goes.
void ovc_device_close_connections() {
  ovc_close_master_tcp(&gLoginSession);
  SessionThenTcpLock g;
  // Sessions carried by the server stream let go of it before it is destroyed: they live on until
  // the module releases them, and a send in between (an answer to a message over UDP) would reach
  // freed memory.
  if (gServerTcpConn) ovc_device_server_stream_lost(gServerTcpConn);
  for (int i = 0; i < gServerAttemptCount; ++i) forget_attempt(&gServerAttempts[i]);
  gServerTcpConn = nullptr;
  gServerAttemptCount = 0;
  gServerRetry = false;
  for (orvan_task_t** t : {&gServerRetryTask, &gServerRerunTask}) {
    if (*t) orvan_TaskMng_Delete(*t);
    *t = nullptr;
  }
  for (TConnection*& c : gFallbackConns) {
    destroy(c);
    c = nullptr;
  }
}

// Called at the module's start (before its locks exist): the connections went with the manager.
void ovc_device_tcp_reset() {
  gServerTcpConn = nullptr;
  gServerAttemptCount = 0;
  for (ServerAttempt& a : gServerAttempts) a = ServerAttempt{nullptr, false};
  gServerRetry = false;
  gServerRetryTask = gServerRerunTask = nullptr;
  memset(gFallbackConns, 0, sizeof gFallbackConns);
  gTcpMode = false;
  TcpServerPort = 0;
  gNbTcpStep = 0;
  gFallbackState = 0;
  masterTcpUp = masterTcpPending = 0;
}
