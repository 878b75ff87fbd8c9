// The receive side of the OVC layer: the UDP and TCP receive callbacks, the dispatch over the
// message types, the session lookups, the pre-session table and the handling of session traffic
// (data, alive, close), LAN requests and answers and the capability exchange.
//
// Every lookup and every write of a session field here runs under gSessionLock. Channel and
// status callbacks are gathered while the lock is held and run after it is released, so a
// callback may call back into the module.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "ovc_state.h"

void ovc_note_closed_random_id(const RandomID& id);
bool ovc_recent_closed_match(const RandomID& id, uint32_t maxAgeMs);
void ovc_store_capability(const uint8_t* body, uint8_t tag);
void ovc_capability_answer_fields(uint8_t* body48, const uint8_t* requestUid);
void ovc_hold_shared_conn(TConnection* c);
void RemoveTryPortOfSession(int sid);

// Counts every datagram that a handler turns away. dropped() returns void, so a handler can write
// "return dropped();" to count and leave in one step.
static std::atomic<uint64_t> gDispatchDrops{0};
uint64_t ovc_dispatch_drops() { return gDispatchDrops; }
static void dropped() { gDispatchDrops++; }

// ---- Small wire helpers ---------------------------------------------------------------------

uint32_t ovc_get_u32(const uint8_t* p) {
  // Reads four bytes as a little-endian word whatever the host order. For example, the bytes 01 02
  // 03 04 give 0x04030201.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void ovc_put_u32(uint8_t* p, uint32_t v) {
  // Inverse of ovc_get_u32: the least significant byte goes first. For example, 0x04030201 is
  // written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void ovc_build_head(uint8_t* out, uint16_t type, uint16_t route, uint16_t length) {
  // The head starts zeroed, so every field not set here (flags, channel, seq, randomId) goes out
  // as zero. ovc_head_write then lays it out at the front of out, and callers put the body after
  // OVC_HEAD_SIZE bytes.
  OVC_Head h{};
  h.magic = OVC_HEAD_MAGIC;
  h.tag = OVC_HEAD_TAG;
  h.type = type;
  h.route = route;
  h.length = length;
  ovc_head_write(h, out);
}

// Addresses are kept in one form: 16 bytes, IPv4 as ::ffff:a.b.c.d, so records compare whole.
bool ovc_text_to_netaddr(const char* text, uint16_t port, ovc_netaddr_t* out) {
  // Null text or output gives false. Flag 1 marks the 16-byte form, which ovc_netaddr_to_text
  // tests before printing.
  if (!text || !out) return false;
  memset(out, 0, sizeof *out);
  out->flag = 1;
  out->port = port;
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    out->addr[10] = out->addr[11] = 0xFF;
    memcpy(out->addr + 12, &a4, 4);
    return true;
  }
  // Any text that is not IPv4 is parsed as IPv6 into all 16 bytes. Text that is neither gives
  // false.
  return inet_pton(AF_INET6, text, out->addr) == 1;
}

bool ovc_text_to_sockaddr(const char* text, uint16_t port, sockaddr_storage* out) {
  // Always builds an AF_INET6 sockaddr, with IPv4 in its mapped form. The port is stored exactly
  // as passed in, with no byte-order conversion here.
  ovc_netaddr_t na;
  if (!out || !ovc_text_to_netaddr(text, port, &na)) return false;
  memset(out, 0, sizeof *out);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(out);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = port;
  memcpy(&s6->sin6_addr, na.addr, 16);
  return true;
}

bool ovc_netaddr_to_text(const ovc_netaddr_t& a, char* text, size_t size, uint16_t* port) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const char* r;
  // Three forms are printed. Flag 1 with the mapped prefix prints the last four bytes as dotted
  // IPv4. Flag 1 otherwise prints IPv6. Any other flag reads the first four bytes as IPv4.
  if (a.flag == 1 && memcmp(a.addr, mapped, 12) == 0) r = inet_ntop(AF_INET, a.addr + 12, text, (socklen_t)size);
  else if (a.flag == 1) r = inet_ntop(AF_INET6, a.addr, text, (socklen_t)size);
  else r = inet_ntop(AF_INET, a.addr, text, (socklen_t)size);
  // The port is written even when printing failed; only the return value tells the caller.
  if (port) *port = a.port;
  return r != nullptr;
}

static bool same_addr(const ovc_netaddr_t& a, const ovc_netaddr_t& b) {
  // Compares the port and all 16 address bytes but not the flag. Both sides must therefore come
  // from ovc_text_to_netaddr to match.
  return a.port == b.port && memcmp(a.addr, b.addr, 16) == 0;
}

// ---- Deferred callbacks ---------------------------------------------------------------------

struct OvcDeferredCalls {
  // One gathered callback; kind selects which of the two function pointers is used. data points
  // into the datagram being handled, so run must happen before the receive callback returns.
  struct Call {
    int kind;  // 0 recv, 1 status
    int sid;
    uint8_t channel;
    OVC_ChannelRecvFn recv;
    OVC_SessionStatusFn status;
    const uint8_t* data;
    uint32_t length;
    int code;
  };
  // Holds OVC_CHANNELS + 1 calls, which is exactly what peer_closed_locked queues: one status call
  // and one recv call per channel. Calls beyond this room are silently not queued.
  Call calls[OVC_CHANNELS + 1];
  int count = 0;
  // Set when channel data was delivered; run then calls setIdleTimeOut(500) before any callback.
  bool idle = false;
  void recv(OVC_ChannelRecvFn fn, int sid, uint8_t ch, const uint8_t* d, uint32_t n, int code) {
    if (fn && count < (int)(sizeof calls / sizeof calls[0])) calls[count++] = Call{0, sid, ch, fn, nullptr, d, n, code};
  }
  void status(OVC_SessionStatusFn fn, int sid, int code) {
    if (fn && count < (int)(sizeof calls / sizeof calls[0])) calls[count++] = Call{1, sid, 0, nullptr, fn, nullptr, 0, code};
  }
  // Called after the session lock is released. Callbacks run in the order queued, and count is
  // reset so a second run calls nothing.
  void run() {
    if (idle) setIdleTimeOut(500);
    for (int i = 0; i < count; ++i) {
      const Call& c = calls[i];
      if (c.kind == 0) c.recv(c.sid, c.channel, c.data, c.length, c.code);
      else c.status(c.sid, c.code);
    }
    count = 0;
  }
};

// ---- Lookups --------------------------------------------------------------------------------

static bool state_matches(uint8_t state, int mode) {
  // Mode 0 accepts only connecting records (state 1), mode 1 only connected ones (state 2), and
  // mode 2 any state. Callers still skip state 0 themselves.
  return mode == 2 || (mode == 0 && state == 1) || (mode == 1 && state == 2);
}

// Compares at most 20 characters and returns the lowest matching index. Null or no match gives -1.
int FindConnectingSessionByUID(const char* uid) {
  if (!uid) return -1;
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i)
    if (gSessionInfo[i].state == 1 && strncmp(gSessionInfo[i].uid, uid, 20) == 0) return i;
  return -1;
}

int FindSessionByRandomID(const RandomID* key, int mode) {
  // A key whose low word is zero finds nothing. Otherwise the lowest non-free slot whose state
  // fits the mode and whose key compares equal is returned.
  if (!key || key->idLow == 0) return -1;
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i) {
    const SessionInfo& s = gSessionInfo[i];
    if (s.state != 0 && state_matches(s.state, mode) && RandomIDCompare(&s.randomId, key)) return i;
  }
  return -1;
}

int FindPreSessionByRandomID(const RandomID* key, int mode) {
  if (!key || key->idLow == 0) return -1;
  OvcSessionLockGuard g;
  // The pre-session table may not exist. It is tested under the lock, before any record is read.
  if (!gPreSessionInfo) return -1;
  for (int i = 0; i < OVC_PRESESSIONS; ++i) {
    const PreSessionInfo& p = gPreSessionInfo[i];
    if (p.state != 0 && state_matches(p.state, mode) && RandomIDCompare(&p.randomId, key)) return i;
  }
  return -1;
}

int FindSessionByAddrShortID(const ovc_netaddr_t* addr, uint16_t shortId, int mode) {
  // The mode selects the stored relay address: 1 compares the TCP relay address, 0 the UDP one.
  // Any other mode gives -1. shortId is matched against the session's relayRandomId.
  if (!addr || (mode != 0 && mode != 1)) return -1;
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i) {
    const SessionInfo& s = gSessionInfo[i];
    if (s.state == 0 || s.relayRandomId != shortId) continue;
    if (same_addr(mode == 1 ? s.tcpRelayAddr : s.relayAddr, *addr)) return i;
  }
  return -1;
}

int FindSessionBySendPathAddr(const char* addressText, uint16_t port) {
  ovc_netaddr_t a;
  // The text is normalised first, so text that cannot be parsed gives -1. Only connected sessions
  // with a chosen send path (type 0 or above) are considered.
  if (!ovc_text_to_netaddr(addressText, port, &a)) return -1;
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i) {
    const SessionInfo& s = gSessionInfo[i];
    if (s.state == 2 && s.sendPathType >= 0 && same_addr(s.sendAddr, a)) return i;
  }
  return -1;
}

int IsRecentClosedRandomID(uint64_t idPair, int kind) {
  // With tracking off, nothing counts as closed. The pair holds the high word above the low one;
  // for example, idLow 5 and idHigh 7 give 0x0000000700000005. Only closes in the last 20000 ms
  // match.
  if (!gTrackClosedIds) return 0;
  RandomID id{(uint32_t)idPair, (uint32_t)(idPair >> 32), (uint32_t)kind};
  return ovc_recent_closed_match(id, 20000) ? 1 : 0;
}

bool ovc_recently_closed(const RandomID& k) { return IsRecentClosedRandomID((uint64_t)k.idHigh << 32 | k.idLow, (int)k.kind) != 0; }
// Same as ovc_recently_closed, for this file's callers: it packs the key into the pair form.
static bool recently_closed(const RandomID& k) {
  return IsRecentClosedRandomID((uint64_t)k.idHigh << 32 | k.idLow, (int)k.kind) != 0;
}

int IsNoFreeSession() {
  // Returns 1 only when every slot is in use, so a table of size 0 counts as full.
  OvcSessionLockGuard g;
  for (int i = 0; i < gSessionTableSize; ++i)
    if (gSessionInfo[i].state == 0) return 0;
  return 1;
}

// ---- Pre-sessions ---------------------------------------------------------------------------

int AllocPreSession() {
  OvcSessionLockGuard g;
  if (!gPreSessionInfo) return -1;
  for (int i = 0; i < OVC_PRESESSIONS; ++i) {
    PreSessionInfo& p = gPreSessionInfo[i];
    // A free slot is zeroed, then marked with pre-session flag 1 and state 1 (connecting), so
    // lookups with mode 0 or 2 find it once its key is set. A missing or full table gives -1.
    if (p.state == 0) {
      memset(&p, 0, sizeof p);
      p.preSessionFlag = 1;
      p.state = 1;
      return i;
    }
  }
  return -1;
}

void ClearPreSession(PreSessionInfo* record) {
  if (!record) return;
  OvcSessionLockGuard g;
  // Zeroing puts the record back to state 0, free for AllocPreSession.
  memset(record, 0, sizeof *record);
}

static void PreSessionTimeoutCB(orvan_task_t* task, uint32_t, uint16_t, void* user, int final) {
  OvcSessionLockGuard g;
  auto* p = static_cast<PreSessionInfo*>(user);
  if (!p) return;
  // Early runs only watch for the record to connect (state 2). The task then removes its own node
  // and the time-out never acts.
  if (!final) {
    if (p->state == 2) SessionTaskDeleteNode(&p->taskList, task, true);
    return;
  }
  SessionTaskDeleteNode(&p->taskList, task, false);
  // At the final run, only a device record still connecting is freed. A real pre-session (flag 1)
  // is cleared in place. A session slot given this task, as the short announce does by casting, is
  // released as a session.
  if (p->state == 1 && p->isDevice == 1) {
    if (p->preSessionFlag == 1) {
      SessionTaskCleanAllNodes(&p->taskList);
      ClearPreSession(p);
    } else {
      ovc_session_release(reinterpret_cast<SessionInfo*>(p));
    }
  }
}

int AddPreSessionTimeoutTask(PreSessionInfo* record) {
  // Judging by the other watchers built the same way, this runs every 10 s and makes its final run
  // at 60 s. A failed create gives -61. Node type 10 is the type that ovc_move_pre_session and
  // ConnectOnDeviceTraffic remove once the record connects.
  orvan_task_t* t = orvan_TaskMng_Create(10000, 60000, 0, PreSessionTimeoutCB, record);
  if (!t) return -61;
  SessionTaskAddNode(&record->taskList, 10, t);
  return 0;
}

// A pre-session moved into a free session slot; the pre-session record is cleared. -1 when no
// slot is free (the pre-session stays).
int ovc_move_pre_session(int pre);
static int move_pre_session(int pre) { return ovc_move_pre_session(pre); }
int ovc_move_pre_session(int pre) {
  // Returns -1 when no session slot is free, in which case the pre-session is left as it was.
  int sid = ovc_get_free_session();
  if (sid < 0) return -1;
  SessionInfo& s = gSessionInfo[sid];
  PreSessionInfo& p = gPreSessionInfo[pre];
  // Only the first OVC_SESSION_HEAD_SIZE bytes are copied: the two record kinds share their layout
  // up to there. The task list comes along too, which is why the type-10 nodes are then cleaned
  // from the new slot.
  memcpy(&s, &p, OVC_SESSION_HEAD_SIZE);
  // The pre-session timeout task was made for the pre-session record; its nodes go with the
  // record, so the task is dropped instead of left pointing at a cleared record.
  SessionTaskCleanNodesWithType(&s.taskList, 10);
  // The pre-session slot returns to state 0. From here on, pre no longer names a record.
  memset(&p, 0, sizeof p);
  return sid;
}

// ---- Private addresses ----------------------------------------------------------------------

static std::mutex g_lan_mu;
// Up to 8 extra networks set by the application. They are kept in network byte order, as
// private_v4 applies ntohl to them.
static uint32_t g_lan_nets[8];
static int g_lan_prefix[8];
static int g_lan_count = 0;

void ovc_set_lan_networks(const uint32_t* nets, const int* prefixes, int count) {
  // Replaces the whole list. Entries whose prefix is outside 0..32 are skipped without using a
  // place, entries past the eighth are ignored, and null arrays leave the list empty.
  std::lock_guard<std::mutex> g(g_lan_mu);
  g_lan_count = 0;
  for (int i = 0; i < count && i < 8 && nets && prefixes; ++i) {
    if (prefixes[i] < 0 || prefixes[i] > 32) continue;
    g_lan_nets[g_lan_count] = nets[i];
    g_lan_prefix[g_lan_count++] = prefixes[i];
  }
}

static bool private_v4(const uint8_t* a) {
  // The fixed private ranges (10/8, 172.16/12, 192.168/16) are tested first, without the lock.
  if (a[0] == 10 || (a[0] == 192 && a[1] == 168) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31)) return true;
  uint32_t v = (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
  std::lock_guard<std::mutex> g(g_lan_mu);
  for (int i = 0; i < g_lan_count; ++i) {
    uint32_t mask = g_lan_prefix[i] == 0 ? 0 : 0xFFFFFFFFu << (32 - g_lan_prefix[i]);
    if ((v & mask) == (ntohl(g_lan_nets[i]) & mask)) return true;
  }
  return false;
}

// IPv4 texts by their first bytes; IPv6 texts parsed whole: link-local, an IPv4-mapped address,
// or an IPv4 address carried in the low 32 bits or in bits 32-63 (the translator forms).
int IsPrivateAddress(const char* addressText) {
  if (!addressText) return 0;
  char text[64];
  snprintf(text, sizeof text, "%s", addressText);
  // A zone suffix such as "%eth0" is cut off before parsing, since inet_pton rejects it. The copy
  // keeps at most 63 characters.
  char* pct = strchr(text, '%');
  if (pct) *pct = 0;
  uint8_t a[16];
  // Text without a colon is IPv4. Here, as with the mapped form below, the configured networks
  // count as well.
  if (!strchr(text, ':')) return inet_pton(AF_INET, text, a) == 1 && private_v4(a) ? 1 : 0;
  if (inet_pton(AF_INET6, text, a) != 1) return 0;
  // Link-local fe80::/10: first byte FE, and the top two bits of the second byte are 10.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return 1;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a, mapped, 12) == 0) return private_v4(a + 12) ? 1 : 0;
  // Only the classic private ranges count inside translated forms.
  auto classic = [](const uint8_t* b) {
    return b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
  };
  return classic(a + 12) || classic(a + 4) ? 1 : 0;
}

bool ovc_lan_path_allowed(const char* addressText);
static bool lan_path_allowed(const char* addressText) { return ovc_lan_path_allowed(addressText); }
bool ovc_lan_path_allowed(const char* addressText) {
  // The LAN path needs connect option 3 to be zero and the peer address to be private.
  return gsConnectOption[3] == 0 && IsPrivateAddress(addressText);
}

// ---- Session path helpers -------------------------------------------------------------------

void ovc_record_path(int sid, int type, TConnection* conn, const char* text, uint16_t port);
static void record_path(int sid, int type, TConnection* conn, const char* text, uint16_t port) {
  // Wrapper for this file's callers.
  ovc_record_path(sid, type, conn, text, port);
}
void ovc_record_path(int sid, int type, TConnection* conn, const char* text, uint16_t port) {
  // Text that cannot be parsed leaves the send path as it was. In this file, type 0 is used for
  // LAN paths and type 1 for direct paths.
  sockaddr_storage ss;
  if (ovc_text_to_sockaddr(text, port, &ss)) ovc_set_send_path(type, sid, conn, reinterpret_cast<sockaddr*>(&ss));
}

void _OVC_LAN_Connection_Check(int sid, TConnection* conn, const char* addressText, uint16_t port) {
  OvcSessionLockGuard g;
  SessionInfo* s = ovc_session_at(sid);
  // Acts only on a connecting session that is waiting on the LAN (state 5). It connects the
  // session on path 0 and sets state 6, so a repeat call does nothing.
  if (!s || s->state != 1 || s->lanState != 5) return;
  s->state = 2;
  record_path(sid, 0, conn, addressText, port);
  s->lanState = 6;
}

// The sender is a known address of the session, reached on a socket the session uses.
static bool known_candidate(const SessionInfo& s, const ovc_netaddr_t& sender, TConnection* conn) {
  // The send address counts only while a send path is chosen. Both the address and the receiving
  // connection must belong to the session, so a known address arriving on a foreign socket is
  // refused.
  bool addr = (s.sendPathType >= 0 && same_addr(s.sendAddr, sender)) || same_addr(s.p2pAddr, sender) ||
              same_addr(s.lanAddr, sender);
  bool sock = conn == gUdpConn || conn == s.sendConn || conn == s.p2pConn || conn == s.lanConn;
  return addr && sock;
}

void UpdateP2PAddr(int sid, const ovc_netaddr_t* sender) {
  OvcSessionLockGuard g;
  SessionInfo* s = ovc_session_at(sid);
  if (!s || !sender) return;
  // The sender becomes the peer's direct address. A direct path (type 1) follows it, and types 2
  // and 3 switch to a direct path at this address. A LAN path (type 0) is kept as it is.
  s->p2pAddr = *sender;
  if (s->sendPathType == 1) {
    s->sendAddr = *sender;
  } else if (s->sendPathType == 2 || s->sendPathType == 3) {
    s->sendAddr = *sender;
    s->sendPathType = 1;
  }
}

static void follow_peer(int sid, const ovc_netaddr_t& sender, TConnection* conn) {
  SessionInfo& s = gSessionInfo[sid];
  // Caller holds the lock. Only an address the session already knows can be adopted, so an unknown
  // sender never redirects the send path.
  if (known_candidate(s, sender, conn)) UpdateP2PAddr(sid, &sender);
}

static void clear_channel_counters(SessionInfo& s) {
  // Only the counters of channel 0 are reset.
  s.txCount[0] = 0;
  s.rxCount[0] = 0;
}

static int PromotePreSessionOnTraffic(const OVC_Head& h, TConnection* conn, const char* text, uint16_t port,
                                      const RandomID* key) {
  // Caller holds the lock. The first traffic carrying a connecting pre-session's key moves it into
  // a session slot and connects it. No such pre-session, or no free slot, gives -1.
  int pre = FindPreSessionByRandomID(key, 0);
  if (pre < 0) return -1;
  int sid = move_pre_session(pre);
  if (sid < 0) return -1;
  SessionInfo& s = gSessionInfo[sid];
  s.state = 2;
  // On the LAN path every task of the record is dropped. On a direct path only the type-10
  // time-out goes.
  if (lan_path_allowed(text)) {
    s.connectMode = 2;
    s.lanState = 6;
    record_path(sid, 0, conn, text, port);
    SessionTaskCleanAllNodes(&s.taskList);
  } else {
    s.connectMode = 0;
    record_path(sid, 1, conn, text, port);
    SessionTaskCleanNodesWithType(&s.taskList, 10);
  }
  s.p2pState = 3;
  s.relayRandomId = 0;
  clear_channel_counters(s);
  s.remoteProtocolVersion = h.tag;
  s.peSupported = (h.flags & OVC_FLAG_PE_AWARE) ? 1 : 0;
  // A connection other than the shared UDP socket is held for the session.
  if (conn != gUdpConn) ovc_hold_shared_conn(conn);
  // Port trying for this session ends, since a path now works.
  RemoveTryPortOfSession(sid);
  return sid;
}

static void ConnectOnDeviceTraffic(int sid, const OVC_Head& h, TConnection* conn, const char* text, uint16_t port) {
  SessionInfo& s = gSessionInfo[sid];
  s.rttValid = 1;
  // Caller holds the lock. The round trip is the time since the connect started; for example, a
  // start at 1000 ms and traffic at 1180 ms give 180.
  s.rtt = orv_monotonic_ms() - s.startMs;
  s.state = 2;
  if (lan_path_allowed(text)) {
    s.connectMode = 2;
    record_path(sid, 0, conn, text, port);
  } else {
    s.connectMode = 0;
    record_path(sid, 1, conn, text, port);
  }
  s.p2pState = 3;
  s.relayRandomId = 0;
  clear_channel_counters(s);
  s.remoteProtocolVersion = h.tag;
  s.peSupported = (h.flags & OVC_FLAG_PE_AWARE) ? 1 : 0;
  SessionTaskCleanNodesWithType(&s.taskList, 10);
  // The connect is reported as successful with the chosen mode (2 for LAN, 0 for direct) after the
  // time-out node is removed.
  SendConnectResult(sid, 0, s.connectMode, nullptr, 0, false);
  if (conn != gUdpConn) ovc_hold_shared_conn(conn);
  RemoveTryPortOfSession(sid);
}

static void peer_closed_locked(int sid, OvcDeferredCalls* d) {
  SessionInfo* s = ovc_session_at(sid);
  // Only a connected session is closed. Its callbacks are queued rather than called, because the
  // lock is held: one status call and one recv per channel, each with null data and the closed
  // code.
  if (!s || s->state != 2) return;
  s->state = 3;
  memset(s->readSeq, 0, sizeof s->readSeq);
  d->status(s->statusCb, sid, OVC_ER_CLOSED_BY_PEER);
  for (int ch = 0; ch < OVC_CHANNELS; ++ch) d->recv(s->recvCb[ch], sid, (uint8_t)ch, nullptr, 0, OVC_ER_CLOSED_BY_PEER);
}

// Queues the close callbacks under the lock, then runs them after the lock is released.
void OnPeerClosed(int sid) {
  OvcDeferredCalls d;
  {
    OvcSessionLockGuard g;
    peer_closed_locked(sid, &d);
  }
  d.run();
}

// ---- Session traffic ------------------------------------------------------------------------

namespace {
// One received datagram: the decoded head, the body right after the head with the head's length,
// and the sender in the normalised 16-byte form.
struct Rx {
  OVC_Head h;
  const uint8_t* dg;
  const uint8_t* body;
  uint32_t blen;
  const char* text;
  uint16_t port;
  TConnection* conn;
  int overTcp;
  ovc_netaddr_t sender;
};
}  // namespace

// Every 0x05xx type is relay traffic, for example 0x0501 data or 0x0511 close.
static bool is_relay_type(uint16_t t) { return (t & 0xFF00) == 0x0500; }

static void handle_data(const Rx& r) {
  const OVC_Head& h = r.h;
  const bool relay = is_relay_type(h.type);
  const bool reliable = h.flags & OVC_FLAG_RELIABLE;
  const bool longId = h.flags & OVC_FLAG_LONG_ID;
  OvcDeferredCalls d;
  {
    OvcSessionLockGuard g;
    if (!gSessionInfo) return;
    int sid = -1;
    uint32_t off = 0;
    if (reliable) {
      // A reliable body starts with 12 bytes, or 16 with a long id, where the key words sit at 4
      // and 12. The reliance layer takes the whole datagram, so off serves only to check the
      // length.
      off = longId ? 16 : 12;
      if (r.blen < off) return dropped();
      if (longId) {
        RandomID k{ovc_get_u32(r.body + 4), ovc_get_u32(r.body + 12), 0};
        sid = FindSessionByRandomID(&k, 2);
      } else if (h.type == 0x0407 || h.type == 0x0408) {
        // A short direct id is the low 16 bits of the word at body offset 4, looked up as a kind-1
        // key among connected sessions. 0x0408 then falls back to the relay address and the head's
        // short id.
        RandomID k{ovc_get_u32(r.body + 4) & 0xFFFF, 0, 1};
        sid = FindSessionByRandomID(&k, 1);
        if (sid < 0 && h.type == 0x0408) sid = FindSessionByAddrShortID(&r.sender, h.randomId, r.overTcp);
      } else {
        sid = FindSessionByAddrShortID(&r.sender, h.randomId, r.overTcp);
      }
      if (sid >= 0 && h.type == 0x0407) _OVC_LAN_Connection_Check(sid, r.conn, r.text, r.port);
    } else if (longId) {
      if (r.blen < 12) return dropped();
      // Unreliable long-id form: word 0 gives the payload offset, and words 4 and 8 give the key.
      // For example, offset 12 with a body of 112 bytes leaves 100 bytes of payload.
      off = ovc_get_u32(r.body);
      // The payload offset comes from the wire: it must lie inside the body, after the words.
      if (off < 12 || off > r.blen) return dropped();
      RandomID k{ovc_get_u32(r.body + 4), ovc_get_u32(r.body + 8), 0};
      if (relay) {
        sid = FindSessionByRandomID(&k, 1);
      } else if (h.type == 0x0407) {
        // Client data reaching a device: a session in any state, otherwise the first traffic of a
        // connecting pre-session.
        sid = FindSessionByRandomID(&k, 2);
        if (sid < 0) sid = PromotePreSessionOnTraffic(h, r.conn, r.text, r.port, &k);
        else _OVC_LAN_Connection_Check(sid, r.conn, r.text, r.port);
      } else {
        // Device data reaching a client: a key closed in the last 20 s is refused. A connected
        // session is tried first; a connecting one is connected by this very message.
        if (recently_closed(k)) return dropped();
        sid = FindSessionByRandomID(&k, 1);
        if (sid < 0) {
          sid = FindSessionByRandomID(&k, 0);
          if (sid >= 0) ConnectOnDeviceTraffic(sid, h, r.conn, r.text, r.port);
        }
      }
    } else if (relay) {
      // Short relay data is found by the relay's address and short id. A non-zero short id in the
      // head selects a kind-1 key. With neither, the session is found by its send path.
      sid = FindSessionByAddrShortID(&r.sender, h.randomId, r.overTcp);
    } else if (h.randomId) {
      RandomID k{h.randomId, 0, 1};
      sid = FindSessionByRandomID(&k, 1);
    } else {
      sid = FindSessionBySendPathAddr(r.text, r.port);
    }
    if (sid < 0) return dropped();
    SessionInfo& s = gSessionInfo[sid];
    if (s.state != 2 || h.channel >= OVC_CHANNELS) return dropped();
    if (h.type == 0x0408) s.directTrafficSeen = 1;
    if (reliable) {
      // Channel 0 is on from the start but its reliance was made only by a reliable write, so a
      // side that only reads (a device) dropped every reliable message and the writer stalled.
      OVC_Reliance* rel = static_cast<OVC_Reliance*>(s.reliance[h.channel]);
      // A channel that is switched on gets its reliance made on first use, so a side that only
      // reads can still take reliable traffic.
      if (!rel && s.channelOn[h.channel]) rel = ovc_channel_reliance(&s, sid, h.channel);
      OVC_Reliable_RecvPacket(rel, r.dg, &r.sender, sid);
      return;
    }
    const uint8_t* payload = r.body + off;
    uint32_t plen = r.blen - off;
    uint8_t ch = h.channel;
    // Any data counts as a sign of life for the session.
    s.aliveCount = 0;
    // With a callback, the payload pointer is handed on as it is (it points into the datagram).
    // Without one, a non-empty payload is stored in the read buffer by its sequence number.
    if (s.recvCb[ch]) {
      s.idleFlag[ch] = 1;
      gChannelDataSeen = 1;
      d.idle = true;
      s.rxDelivered[ch]++;
      s.rxCount[ch]++;
      d.recv(s.recvCb[ch], sid, ch, payload, plen, 0);
    } else if (plen > 0) {
      __Fill_ReadBuf(sid, payload, plen, h.seq, ch);
    }
    // Relayed traffic never changes the direct address.
    if (!relay) follow_peer(sid, r.sender, r.conn);
  }
  d.run();
}

static bool relay_sender_ok(const SessionInfo& s, const ovc_netaddr_t& sender, int overTcp) {
  // The sender must be the relay address stored for the transport the message came on.
  return same_addr(overTcp ? s.tcpRelayAddr : s.relayAddr, sender);
}

static void handle_close(const Rx& r) {
  const OVC_Head& h = r.h;
  OvcDeferredCalls d;
  {
    OvcSessionLockGuard g;
    if (!gSessionInfo) return;
    int sid = -1;
    if (is_relay_type(h.type)) {
      // An 8-byte relay close carries the long key, and its sender must be that session's relay.
      // Other relay closes are found by relay address and short id, which checks the sender
      // already.
      if (r.blen == 8) {
        RandomID k{ovc_get_u32(r.body), ovc_get_u32(r.body + 4), 0};
        sid = FindSessionByRandomID(&k, 1);
        if (sid >= 0 && !relay_sender_ok(gSessionInfo[sid], r.sender, r.overTcp)) return dropped();
      } else {
        sid = FindSessionByAddrShortID(&r.sender, h.randomId, r.overTcp);
      }
    } else {
      if (h.flags & OVC_FLAG_LONG_ID) {
        if (r.blen < 8) return dropped();
        RandomID k{ovc_get_u32(r.body), ovc_get_u32(r.body + 4), 0};
        sid = FindSessionByRandomID(&k, 2);
      } else if (h.randomId) {
        RandomID k{h.randomId, 0, 1};
        sid = FindSessionByRandomID(&k, 2);
      } else {
        sid = FindSessionBySendPathAddr(r.text, r.port);
      }
      // A close from an address the session never used is a stranger's, not the peer's.
      if (sid >= 0 && !known_candidate(gSessionInfo[sid], r.sender, r.conn)) return dropped();
    }
    if (sid < 0) return dropped();
    peer_closed_locked(sid, &d);
  }
  d.run();
}

static void handle_alive(const Rx& r) {
  const OVC_Head& h = r.h;
  OvcSessionLockGuard g;
  if (!gSessionInfo) return;
  const bool longId = h.flags & OVC_FLAG_LONG_ID;
  RandomID k{0, 0, 0};
  if (longId) {
    if (r.blen < 8) return dropped();
    k = RandomID{ovc_get_u32(r.body), ovc_get_u32(r.body + 4), 0};
  }
  int sid = -1;
  if (is_relay_type(h.type)) {
    // Relay keepalives only reset the alive counter, and only when they come from the session's
    // relay.
    sid = longId ? FindSessionByRandomID(&k, 1) : FindSessionByAddrShortID(&r.sender, h.randomId, r.overTcp);
    if (sid < 0 || !relay_sender_ok(gSessionInfo[sid], r.sender, r.overTcp)) return dropped();
    gSessionInfo[sid].aliveCount = 0;
    return;
  }
  if (h.type == 0x0427) {
    // 0x0427, from a client: a long key matches any state, or else promotes a pre-session. A short
    // key matches connected sessions. The send-path fallback is used only for the short form.
    if (longId) {
      sid = FindSessionByRandomID(&k, 2);
      if (sid < 0) sid = PromotePreSessionOnTraffic(h, r.conn, r.text, r.port, &k);
      else _OVC_LAN_Connection_Check(sid, r.conn, r.text, r.port);
    } else if (h.randomId) {
      RandomID sk{h.randomId, 0, 1};
      sid = FindSessionByRandomID(&sk, 1);
    }
    if (sid < 0 && !longId) sid = FindSessionBySendPathAddr(r.text, r.port);
    if (sid < 0) return dropped();
    SessionInfo& s = gSessionInfo[sid];
    if (!known_candidate(s, r.sender, r.conn)) return dropped();
    s.aliveCount = 0;
    s.rttValid = 1;
    // Direct keepalives also mark the round trip as known and may move the send path to the
    // sender.
    follow_peer(sid, r.sender, r.conn);
    return;
  }
  // 0x0428, from a device.
  if (longId) {
    // A keepalive from a device can complete a connecting session, like device data. A key closed
    // in the last 20 s is refused.
    if (recently_closed(k)) return dropped();
    sid = FindSessionByRandomID(&k, 1);
    if (sid < 0) {
      sid = FindSessionByRandomID(&k, 0);
      if (sid < 0) return dropped();
      ConnectOnDeviceTraffic(sid, h, r.conn, r.text, r.port);
    }
  } else {
    if (h.randomId) {
      RandomID sk{h.randomId, 0, 1};
      sid = FindSessionByRandomID(&sk, 1);
    }
    if (sid < 0) sid = FindSessionBySendPathAddr(r.text, r.port);
  }
  if (sid < 0) return dropped();
  SessionInfo& s = gSessionInfo[sid];
  if (!known_candidate(s, r.sender, r.conn)) return dropped();
  s.aliveCount = 0;
  // Marks that traffic arrived directly rather than through a relay.
  s.directTrafficSeen = 1;
  follow_peer(sid, r.sender, r.conn);
}

// ---- LAN requests on the device -------------------------------------------------------------

static uint8_t sockaddr_v4_of(const char* text, uint16_t port, uint8_t out[16]) {
  // Builds a 16-byte block shaped like sockaddr_in: family 2 at byte 1, the port bytes as held in
  // memory at 2 and 3, and the address at 4 to 7. Text that cannot be parsed leaves zeros and
  // gives 0.
  memset(out, 0, 16);
  ovc_netaddr_t a;
  if (!ovc_text_to_netaddr(text, port, &a)) return 0;
  out[1] = 2;
  memcpy(out + 2, &port, 2);
  memcpy(out + 4, a.addr + 12, 4);
  return 1;
}

static void send_udp(uint8_t* dgram, int len, const char* text, uint16_t port) {
  // A reference on the UDP socket is taken under the lock, and the send happens outside it.
  TConnection* c = nullptr;
  {
    OvcSessionLockGuard g;
    c = gUdpConn;
    if (c) c->ops()->incRef(c);
  }
  if (!c) return;
  ovc_SendMessage(c, dgram, len, text, port);
  c->ops()->decRef(c);
}

void SendLanSearchAnswer(const char* addressText, uint16_t port, const RandomID* key, int32_t result) {
  // Body layout (184 bytes): UID at 0, device name at 36 to 163, version at 168, key at 172 and
  // 176 (zeros without a key), result at 180.
  uint8_t d[16 + 184] = {};
  ovc_build_head(d, 0x0602, 0x12, 184);
  uint8_t* b = d + 16;
  memcpy(b, gLocalUid, 20);
  memcpy(b + 36, gDeviceName, 128);
  ovc_put_u32(b + 168, OVC_VERSION_WORD);
  if (key) {
    ovc_put_u32(b + 172, key->idLow);
    ovc_put_u32(b + 176, key->idHigh);
  }
  ovc_put_u32(b + 180, (uint32_t)result);
  send_udp(d, sizeof d, addressText, port);
}

static void send_short_answer(const char* text, uint16_t port) {
  // The short answer (168 bytes) has the UID, then the sender's address as seen here at 20 to 35,
  // then the name at 36. It carries no key or result.
  uint8_t d[16 + 168] = {};
  ovc_build_head(d, 0x0602, 0x12, 168);
  uint8_t* b = d + 16;
  memcpy(b, gLocalUid, 20);
  sockaddr_v4_of(text, port, b + 20);
  memcpy(b + 36, gDeviceName, 128);
  send_udp(d, sizeof d, text, port);
}

static void handle_lan_request(const Rx& r) {
  const uint8_t* b = r.body;
  if (r.h.type == 0x0603) {
    // 0x0603 needs at least 72 bytes and the current LAN token at offset 52.
    if (r.blen < 72) return dropped();
    if (ovc_get_u32(b + 52) != (uint32_t)ovc_lan_token()) return dropped();
  }
  if (gLocalUid[0] == 0) return dropped();  // not a device
  // Bodies of 51 bytes or fewer get the short answer. Longer ones carry the key at 40 and 44 and
  // the kind at 48.
  if (r.blen <= 51) {
    send_short_answer(r.text, r.port);
    return;
  }
  RandomID key{ovc_get_u32(b + 40), ovc_get_u32(b + 44), 0};
  int32_t kind = (int32_t)ovc_get_u32(b + 48);
  if (kind == 0) {
    SendLanSearchAnswer(r.text, r.port, nullptr, 0);
    // Kind 0 is a plain search. The device answers, then queues more search sends with a random
    // delay of 0 to 5.
    AddSendLANSearch(gLocalUid, nullptr, 0, r.text, r.port, orvan_platform_rand() % 6, 1, 0);
    return;
  }
  if (kind != 1 && kind != 2) return dropped();
  // Kinds 1 and 2 must name this device's own UID.
  if (strncmp((const char*)b, gLocalUid, 20) != 0) return dropped();
  if (recently_closed(key)) return dropped();
  OvcSessionLockGuard g;
  if (!gSessionInfo) return;
  int sid = FindSessionByRandomID(&key, 2);
  if (kind == 1) {
    if (sid >= 0) {
      // Kind 1 with a session that is still open is answered with result 1, and the answer is
      // repeated. A known pre-session must still be waiting on the LAN (state 5).
      if (gSessionInfo[sid].state >= 3) return dropped();
    } else {
      int pre = FindPreSessionByRandomID(&key, 2);
      if (pre >= 0) {
        const PreSessionInfo& p = gPreSessionInfo[pre];
        if (p.state >= 3 || p.lanState != 5) return dropped();
      } else {
        // A new pre-session is made for an unknown key. Result 3 is answered when no pre-session
        // slot, or no session slot to move into later, is free.
        pre = AllocPreSession();
        if (pre < 0) return SendLanSearchAnswer(r.text, r.port, &key, 3);
        PreSessionInfo& p = gPreSessionInfo[pre];
        if (IsNoFreeSession()) {
          ClearPreSession(&p);
          return SendLanSearchAnswer(r.text, r.port, &key, 3);
        }
        // Without its time-out, the pre-session would stay reserved for ever.
        if (AddPreSessionTimeoutTask(&p) != 0) {
          ClearPreSession(&p);
          return;
        }
        p.isDevice = 1;
        p.lanState = 5;
        memcpy(p.uid, gLocalUid, 20);
        p.randomId = key;
        ovc_text_to_netaddr(r.text, r.port, &p.lanAddr);
        // The client's LAN address is kept so the precheck task can repeat this answer.
        return SendLanSearchAnswer(r.text, r.port, &key, 1);
      }
    }
    SendLanSearchAnswer(r.text, r.port, &key, 1);
    AddSendLANSearch(gLocalUid, &key, 1, r.text, r.port, orvan_platform_rand() % 6, 1, 0);
    return;
  }
  // Kind 2: the client connects over the LAN.
  if (sid >= 0) {
    SessionInfo& s = gSessionInfo[sid];
    // Kind 2 connects an open session over the LAN, once only: LAN state 6 refuses repeats.
    if (s.state >= 3 || s.lanState == 6) return dropped();
    if (s.state == 1) s.state = 2;
    record_path(sid, 0, r.conn, r.text, r.port);
    s.lanState = 6;
    return;
  }
  int pre = FindPreSessionByRandomID(&key, 2);
  if (pre < 0) return dropped();
  PreSessionInfo& p = gPreSessionInfo[pre];
  if (p.state >= 3 || p.lanState == 6) return dropped();
  // The pre-session's tasks (time-out and repeated answers) are removed before the move, because
  // they point at the pre-session record.
  SessionTaskCleanAllNodes(&p.taskList);
  sid = move_pre_session(pre);
  if (sid < 0) return dropped();
  SessionInfo& s = gSessionInfo[sid];
  s.state = 2;
  record_path(sid, 0, r.conn, r.text, r.port);
  s.lanState = 6;
  s.peSupported = (r.h.flags & OVC_FLAG_PE_AWARE) ? 1 : 0;
  // The peer's version is taken from body offset 36.
  s.remoteVersion = ovc_get_u32(b + 36);
  s.remoteProtocolVersion = r.h.tag;
  s.connectMode = 2;
  s.relayRandomId = 0;
  clear_channel_counters(s);
}

// ---- Capability -----------------------------------------------------------------------------

static void handle_capability_query(const Rx& r) {
  // Only peers with a head tag above 5 get an answer. The request's first 20 bytes (zero-padded if
  // shorter) are passed on as the UID.
  if (r.h.tag <= 5) return dropped();
  uint8_t d[16 + 48] = {};
  ovc_build_head(d, 0x0803, 0x12, 48);
  uint8_t uid[20] = {};
  memcpy(uid, r.body, r.blen < 20 ? r.blen : 20);
  ovc_capability_answer_fields(d + 16, uid);
  send_udp(d, sizeof d, r.text, r.port);
}

// ---- Dispatch -------------------------------------------------------------------------------

bool ovc_server_packet(const OVC_Head& h, const uint8_t* body, uint32_t blen, const char* text, uint16_t port,
                       TConnection* conn, int overTcp, const ovc_netaddr_t& sender);

void _OVC_Packet_Handler(const uint8_t* datagram, const char* addressText, uint16_t port, TConnection* conn,
                         int overTcp) {
  if (!datagram || !addressText) return;
  Rx r;
  r.h = ovc_head_read(datagram);
  r.dg = datagram;
  r.body = datagram + OVC_HEAD_SIZE;
  r.blen = r.h.length;
  // The datagram arrives decoded. The body length in the head must fit the receive buffer after
  // the head.
  if (r.blen > OVC_RECV_BUFFER - OVC_HEAD_SIZE) return dropped();
  r.text = addressText;
  r.port = port;
  r.conn = conn;
  r.overTcp = overTcp;
  if (!ovc_text_to_netaddr(addressText, port, &r.sender)) return dropped();
  // Types are grouped by their low byte: 07 and 08 for data, 17 and 18 for close, 27 and 28 for
  // alive. The 05xx types are the relayed forms of each.
  switch (r.h.type) {
    case 0x0407: case 0x0408: case 0x0501: case 0x0503:
      return handle_data(r);
    case 0x0417: case 0x0418: case 0x0511: case 0x0513:
      return handle_close(r);
    case 0x0427: case 0x0428: case 0x0521: case 0x0523:
      return handle_alive(r);
    case 0x0601: case 0x0603:
      return handle_lan_request(r);
    case 0x0602:
      return ovc_lan_client_answer(r.h, r.body, addressText, port, conn);
    case 0x0802:
      return handle_capability_query(r);
    case 0x0803:
      // A capability answer is stored only when its body has at least 39 bytes.
      if (r.blen < 39) return dropped();
      return ovc_store_capability(r.body, r.h.tag);
    default:
      // Server answers and the set-up messages of punching and relays.
      if (ovc_server_packet(r.h, r.body, r.blen, addressText, port, conn, overTcp, r.sender)) return;
      return dropped();
  }
}


extern "C" void _OVC_Packet_Handler_V6(const uint8_t* datagram) {
  if (!datagram) return;
  // Only logs that a 0x100A message arrived.
  if (ovc_head_read(datagram).type == 0x100A) {
    printf("OVC_Handler_MSG_QUERY_DEVICE6_R\n");
    fflush(stdout);
  }
}

// ---- Receive callbacks ----------------------------------------------------------------------

void OVC_UDP_RecvCB(TConnection* c, const char* peer, uint16_t port, uint8_t* data, uint32_t len, void*) {
  // Anything shorter than a head is dropped. A longer datagram is cut to the buffer size, and the
  // zeroed buffer keeps unused bytes at zero.
  if (!data || len < OVC_HEAD_SIZE) return dropped();
  uint8_t buf[OVC_RECV_BUFFER];
  memset(buf, 0, sizeof buf);
  uint32_t n = len > OVC_RECV_BUFFER ? (uint32_t)OVC_RECV_BUFFER : len;
  ZoroCore(data, buf, OVC_HEAD_SIZE, OVC_HEAD_SIZE);
  uint16_t rest = (uint16_t)(n - OVC_HEAD_SIZE);
  // Byte 3 of the decoded head holds the flags. With the partial flag, the last argument limits
  // ZoroCore to at most 48 body bytes.
  ZoroCore(data + OVC_HEAD_SIZE, buf + OVC_HEAD_SIZE, rest, (buf[3] & OVC_FLAG_PARTIAL) ? (rest < 48 ? rest : 48) : rest);
  OVC_Head h = ovc_head_read(buf);
  // The head's length must fit both the received bytes and the buffer.
  if (h.magic != OVC_HEAD_MAGIC || (uint32_t)h.length + OVC_HEAD_SIZE > len || (uint32_t)h.length + OVC_HEAD_SIZE > n)
    return dropped();
  _OVC_Packet_Handler(buf, peer, port, c, 0);
}

// The TCP stream: whole datagrams are handled one by one through a bounded buffer; a partial one
// is kept at the front of the connection's buffer for the next read; bytes that do not start a
// datagram are skipped one at a time until a head with the magic appears.
void OVC_TCP_RecvCB(TConnection* c, const char* peer, uint16_t port, uint8_t* data, uint32_t len, void*) {
  // pos walks through the received bytes. Each whole datagram is decoded into buf and handled with
  // overTcp set to 1.
  if (!c || !data) return;
  uint32_t pos = 0;
  uint8_t buf[OVC_RECV_BUFFER];
  for (;;) {
    uint32_t held = len - pos;
    int want = 0;
    if (held >= OVC_HEAD_SIZE) {
      uint8_t head[OVC_HEAD_SIZE];
      ZoroCore(data + pos, head, OVC_HEAD_SIZE, OVC_HEAD_SIZE);
      OVC_Head h = ovc_head_read(head);
      uint32_t whole = (uint32_t)h.length + OVC_HEAD_SIZE;
      // A wrong magic or an oversized length moves on by one byte to find the next head.
      if (h.magic != OVC_HEAD_MAGIC || whole > OVC_RECV_BUFFER) {
        dropped();
        ++pos;
        continue;
      }
      if (whole <= held) {
        memset(buf, 0, sizeof buf);
        memcpy(buf, head, OVC_HEAD_SIZE);
        uint16_t body = h.length;
        ZoroCore(data + pos + OVC_HEAD_SIZE, buf + OVC_HEAD_SIZE, body,
                 (h.flags & OVC_FLAG_PARTIAL) ? (body < 48 ? body : 48) : body);
        pos += whole;
        _OVC_Packet_Handler(buf, peer, port, c, 1);
        // A handler may have let this stream go (a session that ended closed its relay stream):
        // what is left of the read belongs to nobody now and is not handled.
        if (c->ops()->isReleased && c->ops()->isReleased(c)) return;
        // When every byte has been used, the next read asks for exactly one head.
        if (pos == len) {
          int sixteen = OVC_HEAD_SIZE;
          c->ops()->setOption(c, 0, &sixteen);
          return;
        }
        continue;
      }
      // Example: the head says length 100 and 40 bytes are held, so whole is 116 and want is 76.
      want = (int)(whole - held);
    } else {
      want = (int)(OVC_HEAD_SIZE - held);
    }
    // Keep what is held, moved to the front, and ask for the rest.
    if (pos > 0) {
      // The held bytes move to the front, and bufLen records them for the next read.
      memmove(data, data + pos, held);
      c->bufLen = held;
    }
    if (held == 0) {
      int sixteen = OVC_HEAD_SIZE;
      c->ops()->setOption(c, 0, &sixteen);
      return;
    }
    // If keepPartial refuses to keep the bytes, the requested read size is left unchanged.
    if (c->ops()->keepPartial(c) != 0) return;
    c->ops()->setOption(c, 0, &want);
    return;
  }
}

// ---- Closed random IDs ----------------------------------------------------------------------

void ovc_notify_peer_closed(int sid, int) { OnPeerClosed(sid); }

// ---- Device side: repeated LAN answers to a searching client -------------------------------

static void PrecheckRTaskCB(orvan_task_t* task, uint32_t, uint16_t, void* user, int final) {
  // Repeats the LAN answer on each run until the LAN connects. At the end it marks the LAN state
  // -1 and clears a device pre-session that is still connecting.
  auto* p = static_cast<PreSessionInfo*>(user);
  OvcSessionLockGuard g;
  if (!p) return;
  if (final) {
    p->lanState = -1;
    SessionTaskDeleteNode(&p->taskList, task, false);
    if (p->state == 1 && p->isDevice == 1) {
      SessionTaskCleanAllNodes(&p->taskList);
      ClearPreSession(p);
    }
    return;
  }
  // Once LAN state 6 is reached, the task removes its own node and stops answering.
  if (p->lanState == 6) {
    SessionTaskDeleteNode(&p->taskList, task, true);
    return;
  }
  char text[64];
  uint16_t port;
  if (ovc_netaddr_to_text(p->lanAddr, text, sizeof text, &port)) SendLanSearchAnswer(text, port, &p->randomId, 1);
}

int AddLanSearchPrecheckRTask(PreSessionInfo* record) {
  if (!record) return -1;
  // Judging by the other watchers built the same way, this runs every 100 ms for 30 s, on a node
  // of type 0.
  orvan_task_t* t = orvan_TaskMng_Create(100, 30000, 0, PrecheckRTaskCB, record);
  if (!t) return -1;
  SessionTaskAddNode(&record->taskList, 0, t);
  return 0;
}
