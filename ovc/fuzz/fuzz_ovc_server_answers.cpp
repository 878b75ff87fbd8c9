// Server answers and the peers' set-up messages as the handlers take them: the device-query
// answers with their option records and server lists, the punch information (short and long),
// the relay answers and announcements, and the knocks. The first byte picks the type, the second
// the sender (a known server, a stranger, a LAN peer) and whether it came over TCP (bit 6); the
// rest is the body. Connecting and
// connected sessions hold the UID and random IDs the inputs can name.
// With bit 5 of the second byte the message comes on the device's own server stream of TCP mode
// (a connection that never connects, so nothing is sent), from a table of the device's types:
// the announcement (0x0103) and the relay's open (0x0303) for its device records among them.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ovc_device_internal.h"
#include "ovc_fuzz_kit.h"

namespace {

const char* kUid = "FUZZSERVERUID0000000";

// Eight sessions, each with its own UID (last character '0' + index), so every state below is
// reachable by naming a UID or a random ID. The states are chosen so the relay open (UDP and
// TCP, short and long form), the relay answers and the punch information all find a session
// in the step they act on.
void populate() {
  //                               0   1   2   3   4   5   6   7
  static const int8_t state[8] = {1, 1, 1, 1, 1, 1, 2, 2};
  static const int8_t relay[8] = {4, 1, 2, 4, 5, 0, 3, 4};
  static const int32_t tcp[8] = {16, 9, 4, 12, 16, 18, 13, 15};
  static const int32_t relayStep[8] = {1, 1, 2, 3, 1, 0, 3, 2};
  static const int32_t tcpStep[8] = {15, 9, 13, 12, 15, 9, 12, 13};
  OvcSessionLockGuard g;
  for (int i = 0; i < 8; ++i) {
    int sid = ovc_get_free_session();
    SessionInfo& s = gSessionInfo[sid];
    memcpy(s.uid, kUid, 20);
    s.uid[19] = (char)('0' + i);
    s.state = state[i];
    s.isDevice = i == 4 ? 1 : 0;
    RandomIDValueUpdate(&s.randomId, 0, 0x1000 + (uint32_t)i, 0x2000 + (uint32_t)i);
    s.peerReached = 1;
    s.queryState = i % 7;
    s.relayState = relay[i];
    s.p2pState = i % 4;
    s.connectStrategy = i == 7 ? 2 : 0;
    s.serverGroup = -1;
    s.firstAnswerServer = -1;
    // The TCP path and relay states, and a server entry reached over UDP and over TCP.
    s.tcpState = tcp[i];
    ovc_text_to_netaddr("127.0.0.11", htons(10240), &s.servers[0].udpAddr);
    ovc_text_to_netaddr("127.0.0.11", htons(21047), &s.servers[0].tcpAddr);
    s.servers[0].relayStep = relayStep[i];
    s.servers[0].tcpStep = tcpStep[i];
  }
  // A device-side pre-session waiting for the client's knock or the relay's open.
  int pre = AllocPreSession();
  PreSessionInfo& p = gPreSessionInfo[pre];
  p.isDevice = 1;
  p.knockForm = 10;
  memcpy(p.uid, gLocalUid, 20);
  RandomIDValueUpdate(&p.randomId, 0, 0x7777, 0x8888);
}

// Every input starts from the same tables, so a finding replays alone.
void reset() {
  {
    OvcSessionLockGuard g;
    ovc_fuzz::clear_records(true);
  }
  populate();
}

// A server group the answers can come from.
void add_group() {
  uint8_t d[16 + 96] = {};
  uint8_t* b = d + 16;
  memcpy(b, kUid, 20);
  b[54] = 2;
  uint8_t* r = b + 56;
  r[0] = 1, r[2] = 6;
  r += 10;
  r[0] = 2, r[2] = 16;
  r[4 + 1] = 2, r[4 + 2] = 0x28;
  r[4 + 4] = 127, r[4 + 5] = 0, r[4 + 6] = 0, r[4 + 7] = 11;
  OVC_Head h{};
  h.magic = OVC_HEAD_MAGIC;
  h.type = 0x1008;
  h.length = 96;
  ovc_netaddr_t m;
  ovc_text_to_netaddr("127.0.0.11", htons(10240), &m);
  ovc_server_packet(h, b, 96, "127.0.0.11", htons(10240), gUdpConn, 0, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    // The knocks and answers the inputs provoke name addresses from the input; with no
    // socket nothing is sent anywhere.
    ovc_fuzz::start_without_socket(kUid);
    // This process's own UID (as a device) is none of the sessions', so the device-side
    // pre-session paths are reachable too.
    gLocalUid[19] = 'D';
    add_group();
    return true;
  }();
  (void)ready;
  static TConnection* stream = [] {
    TConnection* c = nullptr;
    if (TConnection_new(TCONN_TCP, TCONN_CLIENT, 0, &c) != 0) abort();
    ovc_device_set_server_stream(c, "127.0.0.11", 21047);
    return c;
  }();
  if (size < 2) return 0;
  reset();
  const bool onStream = (data[1] & 0x20) != 0;
  gTcpMode = onStream;
  static const uint16_t types[] = {0x1008, 0x1005, 0x000C, 0x0301, 0x0303, 0x0206, 0x0208, 0x0401,
                                   0x0402, 0x0404, 0x0212, 0x0227, 0x0229, 0x8004, 0x0008, 0x0213};
  static const char* senders[] = {"127.0.0.11", "127.0.0.99", "::ffff:127.0.0.11"};
  static const uint16_t streamTypes[] = {0x0103, 0x0303, 0x0301, 0x0206, 0x0208, 0x0102, 0x0106, 0x0109,
                                         0x010A, 0x1005, 0x1008, 0x000C, 0x8004, 0x0A07, 0x0008, 0x000A};
  OVC_Head h{};
  h.magic = OVC_HEAD_MAGIC;
  h.type = (onStream ? streamTypes : types)[data[0] % 16];
  h.tag = (uint8_t)(data[0] >> 4) * 2;
  h.route = (data[1] & 0x80) ? 0x0233 : 0x0033;
  const char* who = senders[data[1] % 3];
  const int overTcp = onStream || (data[1] & 0x40) ? 1 : 0;
  uint16_t port = htons(overTcp ? 21047 : 10240);
  ovc_fuzz::server_packet(h, data + 2, size - 2, who, port, overTcp, nullptr, onStream ? stream : gUdpConn);
  return 0;
}
