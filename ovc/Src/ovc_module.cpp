// The OVC module: its state, start and end, settings, the main UDP socket, local network
// information and the idle callback of the connection manager.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <pthread.h>

#include <deque>
#include <vector>
#include <mutex>
#include <string>

#include "ovc_predict.h"
#include "ovc_state.h"

// Holds the OVC module's global state and runs its start and end. initialize allocates the session
// tables and resets the master, server, device and path state. It then builds the local network
// record, creates the connection manager with its idle callback and starts two periodic tasks,
// setting gOvcState to 1 (masters given) or 2 only at the very end. OVC_DeInitialize sets state 3,
// runs the pending close callbacks, tears the parts down and returns to state 0. g_lifecycle_mu
// serialises start and end, while session data sits under the session lock and each shared table
// under its own mutex. The main UDP socket is opened by ovc_open_udp_socket, which
// OVC_Get_Capability and ReopenP2PSocket call, and its port is copied into every local address
// slot.
static_assert(sizeof(OVC_SessionInfo) == 156, "OVC_SessionInfo is 156 bytes");
static_assert(sizeof(OVC_SessionInfoShort) == 92, "OVC_SessionInfoShort is 92 bytes");
static_assert(sizeof(OVC_Capability) == 48, "OVC_Capability is 48 bytes");

// 0 means stopped, 1 started with masters, 2 started without masters, and 3 ending;
// ovc_initialized accepts only 1 and 2.
std::atomic<uint8_t> gOvcState{0};
// Read only when a start sizes the session table, so a new value takes effect at the next start.
int gMaxSessionNumber = 128;
// Zero whenever no table exists, so every loop over the table does nothing and ovc_valid_sid
// rejects every sid.
int gSessionTableSize = 0;
SessionInfo* gSessionInfo = nullptr;
PreSessionInfo* gPreSessionInfo = nullptr;
SessionInfo gLoginSession;
TConnManager* gOvcConnMgr = nullptr;
TConnection* gUdpConn = nullptr;
uint16_t gLocalUdpPort = 0;
bool gFixedPortGiven = false;
uint32_t gNatType = 0;
uint16_t gLocalRandomId = 0;
int32_t gPortGuessCounter = 0;
// In seconds; OVC_Setup_Session_Alive_Timeout keeps it between 1 and 0x7FFFFFFF.
std::atomic<int32_t> gSessionAliveTimeout{60};
uint16_t gLanSearchPort = 32761;
bool gNoTimeout = false;
uint8_t gAdvanceMode = 0, gLiteMode = 0;
std::atomic<bool> gDeviceBlocked{false};
bool gErrorUpload = false;
char gDeviceName[129];
char gLocalUid[28];
LocalNetworkInfo gsLocalNetworkInfo;
bool gSetMACAddr = false;
char gstrV4MAC[18];
// Zeroed at start; every entry is closed with its count reset by ReopenP2PSocket and at end.
SharedConn gSharedConnTable[OVC_SHARED_CONNS];
orvan_task_t* gThread_SessionAlive = nullptr;
// Consumed and cleared by breakTimeCallBack, which does nothing while it is zero.
std::atomic<int> gChannelDataSeen{0};

// The thirteen locks of the module. They are made once and live as long as the process: a thread
// still inside an OVC call while the module stops must never meet a destroyed mutex.
orv_mutex_t gUidGroupLock, gSessionTaskLock, gServerTableLock, gMasterStateLock, gConnectStateLock,
    gMasterResolveLock1, gMasterResolveLock2, gSharedConnLock, gSearchLock1, gSearchLock2,
    gClosedIdLock, gMasterTcpLock;

// Twelve entries; an internal start zeroes all of them and fills the first four, a public start
// zeroes only the first four.
static MasterAddr gP2PMasterAddrv6[12];
static int gMasterResolveState = 0;
static OVC_ConnModeChangeFn gConnModeChangeCb = nullptr;
// Each of the seven flag bytes is set to 1 at start and replaced by a matching device answer in
// ovc_store_capability.
static uint8_t gLocalCapFlags[7];
static uint8_t gLocalCapability[44];
static orvan_task_t* gNetWatchTask = nullptr;
// How long OVC_Get_Capability sleeps before it reads the answer; 1000 ms unless
// ovc_set_capability_wait_ms changes it.
static std::atomic<uint32_t> gCapabilityWaitMs{1000};
static bool gCapabilityOpened = false;
// 0 before any answer, -2 once a body with tag 5 or less arrives, and the positive status of an
// accepted answer.
static std::atomic<int32_t> gCapabilityStatus{0};

// Null until OVC_ConnModeChange_CallBack registers a function.
OVC_ConnModeChangeFn ovc_conn_mode_cb() { return gConnModeChangeCb; }

// ---- Recently closed random IDs and small helpers --------------------------------------------

bool gTrackClosedIds = false;
// Bounded: only the most recent closes matter to the device side.
static std::deque<ClosedRandomId> RecentClosedRandomIDList;
// Once a push makes the list longer than 64, the oldest entries are dropped from the front.
constexpr size_t kRecentClosedMax = 64;

// Does nothing unless gTrackClosedIds is set; the close time is the monotonic clock at the moment
// of the call.
void ovc_note_closed_random_id(const RandomID& id) {
  if (!gTrackClosedIds) return;
  orv_mutex_lock(&gClosedIdLock, 1);
  RecentClosedRandomIDList.push_back(ClosedRandomId{id, orv_monotonic_ms()});
  while (RecentClosedRandomIDList.size() > kRecentClosedMax) RecentClosedRandomIDList.pop_front();
  orv_mutex_unlock(&gClosedIdLock);
}

// Nodes 20 s old or more are dropped on the way; a node of the same kind matches by its words.
bool ovc_recent_closed_match(const RandomID& id, uint32_t maxAgeMs) {
  // The scan erases every entry at least maxAgeMs old, even after a hit, so each match call also
  // prunes the list; with maxAgeMs 20000, an entry closed 25000 ms ago is erased and cannot match.
  uint32_t now = orv_monotonic_ms();
  bool hit = false;
  orv_mutex_lock(&gClosedIdLock, 1);
  for (auto it = RecentClosedRandomIDList.begin(); it != RecentClosedRandomIDList.end();) {
    if (orv_ms_elapsed(now, it->closedAtMs) >= maxAgeMs) {
      it = RecentClosedRandomIDList.erase(it);
      continue;
    }
    if (!hit && RandomIDCompare(&it->id, &id)) hit = true;
    ++it;
  }
  orv_mutex_unlock(&gClosedIdLock);
  return hit;
}

// Test seam: a closed ID recorded as closed ageMs ago.
void ovc_note_closed_random_id_aged(const RandomID& id, uint32_t ageMs) {
  orv_mutex_lock(&gClosedIdLock, 1);
  // The timestamp is moved back by ageMs, so an entry with ageMs at or above the maxAgeMs of the
  // next match is pruned instead of matched. This call ignores gTrackClosedIds and the 64-entry
  // bound.
  RecentClosedRandomIDList.push_back(ClosedRandomId{id, orv_monotonic_ms() - ageMs});
  orv_mutex_unlock(&gClosedIdLock);
}

size_t ovc_recent_closed_count() {
  orv_mutex_lock(&gClosedIdLock, 1);
  size_t n = RecentClosedRandomIDList.size();
  orv_mutex_unlock(&gClosedIdLock);
  return n;
}

void PrintRecentClosedRandomID() {
  orv_mutex_lock(&gClosedIdLock, 1);
  for (const ClosedRandomId& e : RecentClosedRandomIDList)
    printf("randomID[%d], mac[%d], ver[%d]\n", (int)e.id.idLow, (int)e.id.idHigh, (int)e.id.kind);
  orv_mutex_unlock(&gClosedIdLock);
}

const char* ipAddrInt2Str(uint32_t addr) {
  static thread_local char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", (int)(addr & 0xFF), (int)(addr >> 8 & 0xFF),
           (int)(addr >> 16 & 0xFF), (int)(addr >> 24 & 0xFF));
  return text;
}

// The port is stored unchanged, so callers pass it in network order; if ip fails to parse, the
// address stays zero from the memset.
void make_ipv4_sockaddr(sockaddr_in* sa, const char* ip, uint16_t port) {
  if (!sa) return;
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = port;
  if (ip) inet_pton(AF_INET, ip, &sa->sin_addr);
}

// Only an EBADF failure counts as invalid; a success or any other fcntl error returns true.
bool is_valid_fd(int fd) { return !(fcntl(fd, F_GETFL) == -1 && errno == EBADF); }

bool ovc_initialized() {
  uint8_t s = gOvcState;
  return s == 1 || s == 2;
}

// Checking both bounds keeps sid inside the allocated table even after gMaxSessionNumber has been
// raised.
bool ovc_valid_sid(int sid) { return sid >= 0 && sid < gSessionTableSize && sid < gMaxSessionNumber; }

// gSessionLock is initialised here together with the module's own locks.
static void init_locks() {
  struct Named {
    orv_mutex_t* m;
    const char* name;
  };
  const Named all[] = {
      {&gSessionLock, "gSessionLock"},       {&gUidGroupLock, "uid_group"},
      {&gSessionTaskLock, "session_tasks"},  {&gServerTableLock, "server_table"},
      {&gMasterStateLock, "master_state"},   {&gConnectStateLock, "connect_state"},
      {&gMasterResolveLock1, "master_res1"}, {&gMasterResolveLock2, "master_res2"},
      {&gSharedConnLock, "shared_conn"},     {&gSearchLock1, "search1"},
      {&gSearchLock2, "search2"},            {&gClosedIdLock, "closed_ids"},
      {&gMasterTcpLock, "master_tcp"},
  };
  // A lock already initialised by an earlier start is skipped, so repeated starts never initialise
  // a live mutex again.
  for (const Named& n : all)
    if (!n.m->initialised) orv_mutex_init(n.m, n.name);
}

// ---- Settings -------------------------------------------------------------------------------

void OVC_Set_Max_Session_Number(int n) {
  // The table is sized at initialisation; a change while it exists would outgrow it.
  if (n > 0 && gOvcState == 0) gMaxSessionNumber = n;
}

void OVC_Get_Version(uint32_t* out) {
  if (out) *out = OVC_VERSION_WORD;
}

// Clamps the value and returns the one applied: 0 gives 1, and 0x80000000 gives 0x7FFFFFFF.
int OVC_Setup_Session_Alive_Timeout(unsigned seconds) {
  if (seconds == 0) seconds = 1;
  if (seconds > 0x7FFFFFFF) seconds = 0x7FFFFFFF;
  gSessionAliveTimeout = (int32_t)seconds;
  return (int)seconds;
}

// Any value up to 65535 is accepted, including 0.
int OVC_Set_LanSearchPort(unsigned port) {
  if (port > 65535) return OVC_ER_INVALID_ARG;
  gLanSearchPort = (uint16_t)port;
  return 0;
}

// Seventeen characters fit the text form "xx:xx:xx:xx:xx:xx"; the 18-byte buffer is zeroed first,
// so the copy stays terminated. Later network updates parse this text instead of the interface's
// own.
int OVC_SetMACAddr(const char* mac, uint32_t guard) {
  if (guard != OVC_INTERNAL_GUARD) return 9999;
  if (!mac || strlen(mac) > 17) return OVC_ER_INVALID_ARG;
  memset(gstrV4MAC, 0, sizeof gstrV4MAC);
  memcpy(gstrV4MAC, mac, strlen(mac));
  gSetMACAddr = true;
  return 0;
}

// The buffer is 129 bytes and zeroed, and at most 128 are copied, so the name always ends in a
// zero.
void OVC_Set_Device_Name(const char* name) {
  if (!name) return;
  memset(gDeviceName, 0, sizeof gDeviceName);
  strncpy(gDeviceName, name, 128);
}

void OVC_Setup_ErrorUpload(int on) { gErrorUpload = on != 0; }

void OVC_Set_Anvance_Mode(uint32_t guard, int mode) {
  if (guard == OVC_INTERNAL_GUARD) gAdvanceMode = (uint8_t)mode;
}

// A wrong guard reads as lite mode (1).
int OVC_IsLiteMode(uint32_t guard) { return guard == OVC_INTERNAL_GUARD ? gLiteMode : 1; }

// Only the first non-null function is kept; later registrations are ignored, and nothing here
// clears it.
void OVC_ConnModeChange_CallBack(OVC_ConnModeChangeFn fn) {
  if (fn && !gConnModeChangeCb) gConnModeChangeCb = fn;
}

void OVC_Set_Log_Path(void) {}

// Writes 51 bytes: 44 zeros, then 7 copies of v, so record must hold at least 51 bytes.
void setCapability(uint8_t* record, uint8_t v) {
  memset(record, 0, 44);
  memset(record + 44, v, 7);
}

// Fills 48 bytes, the size of OVC_Capability: 32 zeros, 7 copies of v, then 9 zeros.
void setCapability2(uint8_t* record, uint8_t v) {
  memset(record, 0, 32);
  memset(record + 32, v, 7);
  memset(record + 39, 0, 9);
}

// The value falls in 1..65534: the modulus never gives 65535, and a result of 0 becomes 1.
uint16_t GenShortRandomID() {
  uint32_t v = (uint32_t)((uint64_t)time(nullptr) + (uint64_t)orvan_platform_rand()) % 65535u;
  return v ? (uint16_t)v : 1;
}

// Before the connection manager exists, the call does nothing.
void setIdleTimeOut(int ms) {
  if (gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->setTimeout(gOvcConnMgr, (uint32_t)ms);
}

// Sets the sleep that OVC_Get_Capability uses while it waits for an answer.
void ovc_set_capability_wait_ms(uint32_t ms) { gCapabilityWaitMs = ms; }

// ---- Local network information --------------------------------------------------------------

uint32_t UpdateLocalNetworkInfoFrom(const orvan_net_if_info_t* info, int count) {
  LocalNetworkInfo& r = gsLocalNetworkInfo;
  // The whole record is rebuilt from scratch, so slots beyond the new count and an old ID do not
  // survive.
  memset(&r, 0, sizeof r);
  char mac_text[72];
  memset(mac_text, 0, sizeof mac_text);
  if (info) memcpy(mac_text, info->mac_text, sizeof mac_text - 1);
  // An address set through OVC_SetMACAddr replaces the interface's text.
  if (gSetMACAddr) snprintf(mac_text, sizeof mac_text, "%s", gstrV4MAC);
  if (count > 0 && info) {
    r.valid = 1;
    // At most four slots are filled; each slot holds the port in network order at bytes 2-3 and
    // the IPv4 address at bytes 4-7.
    r.count = count > 4 ? 4 : count;
    for (int i = 0; i < r.count; ++i) {
      uint16_t port = htons(gLocalUdpPort);
      memcpy(&r.slots[i][2], &port, 2);
      memcpy(&r.slots[i][4], &info->addr[i], 4);
    }
    unsigned m[6] = {0, 0, 0, 0, 0, 0};
    // Reads six hex pairs, each followed by one skipped non-space separator. For example,
    // "00:11:22:33:44:55" yields m[0]=0x00 through m[5]=0x55.
    sscanf(mac_text, "%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < r.count; ++i) memcpy(r.macs + 6 * i, info->mac, 6);
    // From the example, idHigh becomes 0x22334455 and idLow16 becomes 0x0011.
    r.idHigh = (uint32_t)(m[2] & 0xFF) << 24 | (uint32_t)(m[3] & 0xFF) << 16 | (uint32_t)(m[4] & 0xFF) << 8 |
               (uint32_t)(m[5] & 0xFF);
    r.idLow16 = (uint32_t)(m[0] & 0xFF) << 8 | (uint32_t)(m[1] & 0xFF);
  }
  uint32_t result = r.idHigh;
  // When no address gave an ID, including when count is 0, idHigh is made from two short random
  // IDs; a zero idLow16 likewise gets one.
  if (r.idHigh == 0) {
    r.idHigh = (uint32_t)GenShortRandomID() << 16 | GenShortRandomID();
    result = r.idHigh;
  }
  if (r.idLow16 == 0) r.idLow16 = GenShortRandomID();
  return result;
}

uint32_t UpdateLocalNetworkInfo() {
  // With a valid record and no socket port yet, the cached ID is returned without querying the
  // interfaces again.
  if (gsLocalNetworkInfo.valid && gLocalUdpPort == 0) return gsLocalNetworkInfo.idHigh;
  orvan_net_if_info_t info;
  memset(&info, 0, sizeof info);
  int n = orvan_Net_GetInterfaceInfo(&info);
  // A negative interface count is treated as none, which leaves the record invalid with random
  // IDs.
  return UpdateLocalNetworkInfoFrom(&info, n < 0 ? 0 : n);
}

void UpdateLocalPort() {
  // Only the port bytes of the existing slots are rewritten; a zero port leaves the record as it
  // is.
  if (gLocalUdpPort == 0) return;
  uint16_t port = htons(gLocalUdpPort);
  for (int i = 0; i < gsLocalNetworkInfo.count && i < 4; ++i) memcpy(&gsLocalNetworkInfo.slots[i][2], &port, 2);
}

// Refreshes the record when the host's addresses change (a new lease, a cable moved).
static void ovc_netinfo_watch_task(orvan_task_t*, uint32_t, uint16_t, void*, int) {
  orvan_net_if_info_t info;
  memset(&info, 0, sizeof info);
  int n = orvan_Net_GetInterfaceInfo(&info);
  if (n < 0) return;
  // Rebuilds only when the interface count changes or one of the first four addresses differs. A
  // failed query (n < 0) keeps the old record.
  bool same = n == gsLocalNetworkInfo.count || (n == 0 && !gsLocalNetworkInfo.valid);
  for (int i = 0; same && i < n && i < 4; ++i) same = memcmp(&gsLocalNetworkInfo.slots[i][4], &info.addr[i], 4) == 0;
  if (!same) UpdateLocalNetworkInfoFrom(&info, n);
}

// ---- Main UDP socket ------------------------------------------------------------------------

static void ovc_null_ready(TConnection*, void*) {}
// These two no-op callbacks are handed to TConn_setup for the main socket.
static void ovc_null_fail(TConnection*, int, void*) {}

// A connection the session table shares (punching sockets): one more session holds it.
void ovc_hold_shared_conn(TConnection* c) {
  // Increments the count of the matching table entry; a connection not in the table is left
  // unchanged.
  if (!c) return;
  orv_mutex_lock(&gSharedConnLock, 1);
  for (auto& e : gSharedConnTable)
    if (e.conn == c) {
      e.refs++;
      break;
    }
  orv_mutex_unlock(&gSharedConnLock);
}


int ovc_open_udp_socket() {
  // Returns 0 without doing anything when there is no manager or the socket already exists.
  if (!gOvcConnMgr || gUdpConn) return 0;
  const TConnManagerOps* mops = TConnManager_ops(gOvcConnMgr);
  TConnection* c = nullptr;
  if (mops->createConnection(gOvcConnMgr, TCONN_UDP, TCONN_SERVER, 0, &c) != 0) return OVC_ER_SOCKET;
  c->ops()->setRecvCallback(c, OVC_UDP_RecvCB, nullptr);
  // port is passed by address and read back after setup, so gLocalUdpPort then holds the port that
  // TConn_setup left there.
  uint16_t port = htons(gLocalUdpPort);
  int size = 1416;
  if (TConn_setup(c, nullptr, &port, ovc_null_ready, nullptr, ovc_null_fail, nullptr) != 0 ||
      c->ops()->setOption(c, 0, &size) != 0) {
    mops->destroyConnection(gOvcConnMgr, c);
    return OVC_ER_SOCKET;
  }
  // The port is recorded and copied into the address slots before gUdpConn is published.
  gLocalUdpPort = ntohs(port);
  UpdateLocalPort();
  gUdpConn = c;
  return 0;
}

static void close_conn(TConnection** c) {
  // The pointer is cleared even when no manager exists to destroy the connection.
  if (*c && gOvcConnMgr) TConnManager_ops(gOvcConnMgr)->destroyConnection(gOvcConnMgr, *c);
  *c = nullptr;
}

int ReopenP2PSocket(uint16_t port) {
  if (!gOvcConnMgr) return OVC_ER_SOCKET;
  {
    // Sessions let go of the old connections first, so none sends on a closed socket.
    OvcSessionLockGuard g;
    // With the pointers cleared under the session lock, no session can pick up the connections
    // closed below.
    for (int i = 0; i < gSessionTableSize; ++i) {
      SessionInfo& s = gSessionInfo[i];
      s.p2pConn = s.lanConn = s.relayConn = s.tcpRelayConn = s.sendConn = nullptr;
      s.sendPathType = -1;
    }
    ovc_predict_stop();  // its knocks use the sockets closed here
    close_conn(&gUdpConn);
  }
  // The new port is used by ovc_open_udp_socket; 0 lets setup choose one.
  gLocalUdpPort = port;
  orv_mutex_lock(&gSharedConnLock, 1);
  for (auto& e : gSharedConnTable) {
    close_conn(&e.conn);
    e.refs = 0;
  }
  orv_mutex_unlock(&gSharedConnLock);
  // Returns the open result: 0 on success or OVC_ER_SOCKET, leaving gUdpConn null on failure.
  return ovc_open_udp_socket();
}

void OVC_ReInitSocket(uint16_t port) {
  // The NAT type is cleared before the socket is replaced; the reopen result is not returned.
  gNatType = 0;
  ReopenP2PSocket(port);
}

// ---- Idle callback --------------------------------------------------------------------------

void breakTimeCallBack(TConnManager*, void*) {
  // exchange reads and clears the flag in one step, so data that arrives after this point triggers
  // the next call.
  if (!gChannelDataSeen.exchange(0)) return;
  // Once channel data has been seen, the manager's timeout drops from its starting 500 ms to 50
  // ms.
  setIdleTimeOut(50);
  struct Call {
    OVC_ChannelIdleFn fn;
    int sid;
    uint8_t ch;
  };
  std::vector<Call> calls;
  {
    OvcSessionLockGuard g;
    for (int i = 0; i < gSessionTableSize; ++i) {
      SessionInfo& s = gSessionInfo[i];
      for (int ch = 0; ch < OVC_CHANNELS; ++ch) {
        // Clearing the flag while collecting means each set flag produces exactly one call.
        if (s.idleCb[ch] && s.idleFlag[ch]) {
          s.idleFlag[ch] = 0;
          calls.push_back(Call{s.idleCb[ch], i, (uint8_t)ch});
        }
      }
    }
  }
  // Outside the session lock, so an idle callback may call back into the module.
  for (const Call& c : calls) c.fn(c.sid, c.ch);
}

// ---- Capability -----------------------------------------------------------------------------

// The 0x0803 answer body: our UID, the status for the asker's UID and our flags.
void ovc_capability_answer_fields(uint8_t* body, const uint8_t* requestUid) {
  // Layout: bytes 0-27 hold our UID, 28-31 the status in little-endian order, 32-38 our flags, and
  // 39-47 zeros.
  memset(body, 0, 48);
  memcpy(body, gLocalUid, 28);
  // Status 1 when the first 20 bytes of the asker's UID equal ours, otherwise -1, written as bytes
  // FF FF FF FF.
  int32_t st = strncmp(reinterpret_cast<const char*>(requestUid), gLocalUid, 20) != 0 ? -1 : 1;
  for (int i = 0; i < 4; ++i) body[28 + i] = (uint8_t)((uint32_t)st >> (8 * i));
  memcpy(body + 32, gLocalCapFlags, 7);
}

void ovc_store_capability(const uint8_t* body, uint8_t tag) {
  // A tag of 5 or less sets -2 first; if the body is then rejected, -2 stays.
  if (tag <= 5) gCapabilityStatus = -2;
  int32_t st = (int32_t)((uint32_t)body[28] | (uint32_t)body[29] << 8 | (uint32_t)body[30] << 16 |
                         (uint32_t)body[31] << 24);
  // Status bytes 01 00 00 00 give 1 and pass; 0 or a negative status leaves the stored flags
  // untouched.
  if (st < 1) return;
  // Only an answer carrying our own UID, compared over 20 bytes, is accepted.
  if (strncmp(reinterpret_cast<const char*>(body), gLocalUid, 20) != 0) return;
  OvcSessionLockGuard g;
  memcpy(gLocalCapFlags, body + 32, 7);
  gCapabilityStatus = st;
}

int OVC_Get_Capability(const char* text, OVC_Capability* out, uint32_t guard) {
  if (guard != OVC_INTERNAL_GUARD) return -9999;
  if (!ovc_initialized()) return OVC_ER_NOT_INITIALIZED;
  if (!text || strlen(text) >= sizeof gLocalUid) return OVC_ER_INVALID_ARG;  // 28 bytes with its zero
  // The first call opens the socket on a port chosen at setup and records text as our UID. Later
  // calls keep that first UID and the same socket.
  if (!gCapabilityOpened) {
    gLocalUdpPort = 0;
    int rc = ovc_open_udp_socket();
    if (rc != 0) return rc;
    gCapabilityOpened = true;
    memset(gLocalUid, 0, sizeof gLocalUid);
    memcpy(gLocalUid, text, strlen(text));
  }
  // A 16-byte head followed by a 28-byte body holding the UID text, zero-padded.
  uint8_t dgram[16 + 28] = {};
  OVC_Head h{};
  h.magic = OVC_HEAD_MAGIC;
  h.tag = OVC_HEAD_TAG;
  h.length = 28;
  h.type = 0x0802;
  h.route = 0x21;
  ovc_head_write(h, dgram);
  memcpy(dgram + 16, text, strlen(text));
  // The device process on this host answers; the request never leaves the loopback. The
  // connection is held while it is used, so a socket renewal cannot free it under the send.
  TConnection* conn = nullptr;
  {
    OvcSessionLockGuard g;
    // Copying the pointer and taking a reference under the session lock keeps the connection alive
    // through the send.
    conn = gUdpConn;
    if (conn) conn->ops()->incRef(conn);
  }
  if (conn) {
    ovc_SendMessage(conn, dgram, sizeof dgram, "127.0.0.1", htons(gLanSearchPort));
    conn->ops()->decRef(conn);
  }
  // Waits the whole interval with no early wake. For example, 1500 ms becomes 1 s plus 500000000
  // ns.
  uint32_t wait = gCapabilityWaitMs;
  timespec ts{(time_t)(wait / 1000), (long)(wait % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
  // Reads whatever ovc_store_capability last stored; the value is not reset between calls.
  int32_t status = gCapabilityStatus;
  // A positive status fills the whole record, a negative one sets only out->status, and 0 leaves
  // out untouched; past the argument checks, the call returns 0.
  if (out && status > 0) {
    memset(out, 0, sizeof *out);
    memcpy(out->uid, gLocalUid, sizeof out->uid);
    out->status = status;
    OvcSessionLockGuard g;
    memcpy(out->caps, gLocalCapFlags, 7);
  } else if (out && status < 0) {
    out->status = status;
  }
  return 0;
}

// ---- Start and end --------------------------------------------------------------------------

static void check_notimeout_file() { gNoTimeout = access("notimeout", F_OK) == 0; }

// Undoes whatever a failed initialisation had started.
static void undo_init() {
  // Tasks go first, so neither runs against the manager or tables freed below.
  if (gThread_SessionAlive) orvan_TaskMng_Delete(gThread_SessionAlive);
  if (gNetWatchTask) orvan_TaskMng_Delete(gNetWatchTask);
  gThread_SessionAlive = gNetWatchTask = nullptr;
  // Every step checks or tolerates what was never created, so any failed start can call this.
  orvan_SockTaskMng_DeInit();
  if (gOvcConnMgr) {
    TConnManager_ops(gOvcConnMgr)->setBreakTimeCallBack(gOvcConnMgr, nullptr, nullptr);
    TConnManager_ops(gOvcConnMgr)->decRef(gOvcConnMgr);
    gOvcConnMgr = nullptr;
  }
  free(gSessionInfo);
  free(gPreSessionInfo);
  gSessionInfo = nullptr;
  gPreSessionInfo = nullptr;
  gSessionTableSize = 0;
}

void ovc_servers_reset();
void ovc_device_reset();
void ovc_device_end();
// Builds all state in order; any failure calls undo_init and returns an error with gOvcState still
// 0, because the state is set only at the end.
static int initialize(uint16_t udpPort, bool internal, const char* const masters[4]) {
  gFixedPortGiven = udpPort != 0;
  orvan_platform_srand();
  gNatType = 0;
  // The table size is taken from gMaxSessionNumber at this moment.
  gSessionInfo = static_cast<SessionInfo*>(calloc((size_t)gMaxSessionNumber, sizeof(SessionInfo)));
  gPreSessionInfo = static_cast<PreSessionInfo*>(calloc(OVC_PRESESSIONS, sizeof(PreSessionInfo)));
  if (!gSessionInfo || !gPreSessionInfo) {
    undo_init();
    return OVC_ER_NO_MEMORY;
  }
  gSessionTableSize = gMaxSessionNumber;
  init_locks();
  // Under the table lock: a resolver thread of an earlier life may still be about to write (it
  // finds the new life and writes nothing).
  orv_mutex_lock(&gMasterStateLock, 1);
  ovc_resolver_reset();
  // Only an internal start clears the whole master table.
  memset(gP2PMasterAddrv6, 0, internal ? sizeof gP2PMasterAddrv6 : 4 * sizeof(MasterAddr));
  if (internal) {
    for (int i = 0; i < 4; ++i) {
      if (masters[i]) snprintf(gP2PMasterAddrv6[i].host, sizeof gP2PMasterAddrv6[i].host, "%s", masters[i]);
      const uint8_t port_bytes[2] = {0x28, 0x00};  // 10240 in network order
      memcpy(&gP2PMasterAddrv6[i].port, port_bytes, 2);
    }
    // Marks the masters as given, for resolution elsewhere.
    gMasterResolveState = 1;
  }
  orv_mutex_unlock(&gMasterStateLock);
  ovc_servers_reset();
  ovc_device_reset();
  ovc_tcp_paths_reset();
  memset(&gLoginSession, 0, sizeof gLoginSession);
  // Every session starts with its flags at 1, channel 0 on, and no send path (-1).
  for (int i = 0; i < gSessionTableSize; ++i) {
    SessionInfo& s = gSessionInfo[i];
    memset(s.capability, 0, sizeof s.capability);
    memset(s.capFlags, 1, sizeof s.capFlags);
    s.channelOn[0] = 1;
    s.sendPathType = -1;
  }
  memset(gLocalCapability, 0, sizeof gLocalCapability);
  memset(gLocalCapFlags, 1, sizeof gLocalCapFlags);
  check_notimeout_file();
  gLocalRandomId = GenShortRandomID();
  memset(gLocalUid, 0, sizeof gLocalUid);
  gsLocalNetworkInfo.valid = 0;
  UpdateLocalNetworkInfo();
  if (TConnManager_create(&gOvcConnMgr) != 0) {
    gOvcConnMgr = nullptr;
    undo_init();
    return internal ? OVC_ER_SOCKET : OVC_ER_RESOURCE;
  }
  const TConnManagerOps* mops = TConnManager_ops(gOvcConnMgr);
  if (mops->setBreakTimeCallBack(gOvcConnMgr, breakTimeCallBack, nullptr) != 0 ||
      mops->setTimeout(gOvcConnMgr, 500) != 0) {
    undo_init();
    return OVC_ER_RESOURCE;
  }
  gLocalUdpPort = udpPort;
  // The starting counter is random in 0..299 for an internal start and 0..126 otherwise.
  gPortGuessCounter = orvan_platform_rand() % (internal ? 300 : 127);
  if (orvan_SockTaskMng_Init() != 0) {
    undo_init();
    return OVC_ER_RESOURCE;
  }
  // The session-alive task runs every 1000 ms and the network watch every 5000 ms.
  gThread_SessionAlive = orvan_TaskMng_Create(1000, 0, 0, ovc_session_alive_task, nullptr);
  gNetWatchTask = orvan_TaskMng_Create(5000, 0, 0, ovc_netinfo_watch_task, nullptr);
  if (!gThread_SessionAlive || !gNetWatchTask) {
    undo_init();
    return OVC_ER_RESOURCE;
  }
  memset(gSharedConnTable, 0, sizeof gSharedConnTable);
  gCapabilityOpened = false;
  gCapabilityStatus = 0;
  // Set last, so ovc_initialized stays false until every step has succeeded.
  gOvcState = internal ? 1 : 2;
  return 0;
}

// Serialises start and end against each other.
static std::mutex g_lifecycle_mu;

static std::string gStartMasters[2];

// A null argument is stored as empty; the next OVC_Initialize2 uses these names.
void ovc_set_start_masters(const char* m1, const char* m2) {
  std::lock_guard<std::mutex> g(g_lifecycle_mu);
  gStartMasters[0] = m1 ? m1 : "";
  gStartMasters[1] = m2 ? m2 : "";
}

int OVC_Initialize2(uint16_t udpPort) {
  std::lock_guard<std::mutex> g(g_lifecycle_mu);
  if (gOvcState != 0) return OVC_ER_ALREADY_INITIALIZED;
  // Either stored name turns this into an internal start with up to two masters; with neither, it
  // is a public start.
  if (!gStartMasters[0].empty() || !gStartMasters[1].empty()) {
    const char* given[4] = {gStartMasters[0].empty() ? nullptr : gStartMasters[0].c_str(),
                            gStartMasters[1].empty() ? nullptr : gStartMasters[1].c_str(), nullptr, nullptr};
    return initialize(udpPort, true, given);
  }
  const char* none[4] = {nullptr, nullptr, nullptr, nullptr};
  return initialize(udpPort, false, none);
}

int OVC_Initialize(void) { return OVC_Initialize2(0); }

int OVC_Initialize_Internal(uint16_t udpPort, const char* m1, const char* m2, const char* m3,
                            const char* m4, uint32_t guard) {
  if (guard != OVC_INTERNAL_GUARD) return 99999;
  std::lock_guard<std::mutex> g(g_lifecycle_mu);
  if (gOvcState != 0) return OVC_ER_ALREADY_INITIALIZED;
  // At least one of the first two masters is required; m3 or m4 alone is rejected.
  if (!m1 && !m2) return OVC_ER_NO_MASTER;
  const char* masters[4] = {m1, m2, m3, m4};
  return initialize(udpPort, true, masters);
}

// The module's own threads: ending the module from one of them would wait for itself.
static bool on_module_thread() {
  // A failed name lookup counts as a foreign thread.
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return strcmp(name, "ovc_conn_hdlr") == 0 || strcmp(name, "ovc_sktaskmgr") == 0;
}

int OVC_DeInitialize(void) {
  // Checked before taking g_lifecycle_mu, so a module thread returns at once.
  if (on_module_thread()) return OVC_ER_FAIL;
  std::lock_guard<std::mutex> g(g_lifecycle_mu);
  uint8_t st = gOvcState;
  // State 3 means another end is already under way.
  if (st == 0 || st == 3) return OVC_ER_NOT_INITIALIZED;
  if (!gOvcConnMgr) return OVC_ER_RESOURCE;
  // State 3 makes ovc_initialized false for the rest of the teardown.
  gOvcState = 3;
  orvan_TaskMng_Delete(gThread_SessionAlive);
  orvan_TaskMng_Delete(gNetWatchTask);
  gThread_SessionAlive = gNetWatchTask = nullptr;
  {
    // Each session's close callbacks run once (a close may have run them already), outside the
    // session lock so they may call back into the module.
    struct Pending {
      OVC_ChannelCloseFn fn;
      int sid;
      uint8_t ch;
    };
    std::vector<Pending> calls;
    {
      OvcSessionLockGuard lk;
      for (int i = 0; i < gSessionTableSize; ++i) {
        SessionInfo& s = gSessionInfo[i];
        // closeNotified stops a second round of callbacks for a session already notified, and
        // marks this one.
        if (s.state == 0 || s.closeNotified) continue;
        s.closeNotified = 1;
        for (int ch = 0; ch < OVC_CHANNELS; ++ch)
          if (s.closeCb[ch]) calls.push_back(Pending{s.closeCb[ch], i, (uint8_t)ch});
      }
    }
    // The third argument 1 is passed to every callback called during the end.
    for (const Pending& p : calls) p.fn(p.sid, p.ch, 1);
  }
  ovc_lan_reset();
  ovc_connect_reset();
  ovc_predict_reset();
  // Session tasks and reliable queues go while the task manager still runs.
  ovc_sessions_drop_tasks();
  ovc_device_end();  // the device's streams, before the login record is cleared
  ovc_session_release(&gLoginSession);
  // The socket task manager stops only after the session tasks and the device's streams are gone.
  orvan_SockTaskMng_DeInit();
  close_conn(&gUdpConn);
  orv_mutex_lock(&gSharedConnLock, 1);
  for (auto& e : gSharedConnTable) {
    close_conn(&e.conn);
    e.refs = 0;
  }
  orv_mutex_unlock(&gSharedConnLock);
  // Sessions let go of their connections before the manager goes.
  ovc_sessions_release_all(1);
  // The idle callback is removed before the last reference, so it cannot run on the freed tables.
  const TConnManagerOps* mops = TConnManager_ops(gOvcConnMgr);
  mops->setBreakTimeCallBack(gOvcConnMgr, nullptr, nullptr);
  mops->decRef(gOvcConnMgr);
  gOvcConnMgr = nullptr;
  {
    OvcSessionLockGuard lk;
    free(gSessionInfo);
    free(gPreSessionInfo);
    gSessionInfo = nullptr;
    gPreSessionInfo = nullptr;
    gSessionTableSize = 0;
  }
  ovc_resolver_reset();  // state 0; resolver threads still running write nothing more
  ovc_connect_end();
  gTrackClosedIds = false;
  orv_mutex_lock(&gClosedIdLock, 1);
  RecentClosedRandomIDList.clear();  // the next start knows no closed sessions
  orv_mutex_unlock(&gClosedIdLock);
  gNatType = 0;
  gLocalUdpPort = 0;
  gChannelDataSeen = 0;
  // Back to 0 only at the end, so a new start cannot begin while the teardown is still running.
  gOvcState = 0;
  return 0;
}

// Both return the static storage directly; ovc_master_entry shows reads taken under
// gMasterStateLock.
MasterAddr* ovc_master_table() { return gP2PMasterAddrv6; }
int* ovc_master_state_slot() { return &gMasterResolveState; }

// A master entry's address text and port (network order); false for an unused entry. Read under
// the master table's lock.
int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet) {
  // Only indexes 0..11 are valid; the host text is cut to size by snprintf.
  if (i < 0 || i >= 12 || !host || size == 0) return 0;
  orv_mutex_lock(&gMasterStateLock, 1);
  const MasterAddr& m = gP2PMasterAddrv6[i];
  // An entry counts as used only with both a nonzero port and a non-empty host; portNet may be
  // null.
  bool used = m.port != 0 && m.host[0] != 0;
  if (used) {
    snprintf(host, size, "%s", m.host);
    if (portNet) *portNet = m.port;
  }
  orv_mutex_unlock(&gMasterStateLock);
  return used ? 1 : 0;
}
