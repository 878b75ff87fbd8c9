// Sessions: datagrams decoded by the independent Python peer, write limits, reads and their
// time-outs, the alive time-out, status records, channels, close and the module's life cycle.
#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovc_state.h"
#include "peer_util.h"

namespace {

// Each test starts from a freshly initialized module capped at 1024 sessions, with a UDP socket
// open and no alive task running, so the alive passes happen only when a test calls
// run_alive_passes.
class Sessions : public ::testing::Test {
 protected:
  ovc_test::TempDir dir;
  std::string old_cwd;
  void SetUp() override {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The cap is set before Initialize2, which makes 0..1023 the valid ids; WriteRefusals expects
    // 1024 to be refused and EveryIdUpTo1023ClosesWithinItsTables expects the 1025th reservation
    // to fail.
    OVC_Set_Max_Session_Number(1024);
    ASSERT_EQ(OVC_Initialize2(0), 0);
    // install builds every send path on gUdpConn, so the socket must be open before any test
    // reserves a record.
    ASSERT_EQ(ovc_open_udp_socket(), 0);
    // The tests run the alive passes themselves, so the task's own passes are taken away.
    orvan_TaskMng_Delete(gThread_SessionAlive);
    // The handle is cleared once its task is deleted, so it no longer names the removed task.
    gThread_SessionAlive = nullptr;
  }
  void TearDown() override {
    // HundredInitDeinitCyclesWithOpenSessions ends with the module deinitialized, and this check
    // keeps TearDown from deinitializing it a second time.
    if (gOvcState != 0) {
      EXPECT_EQ(OVC_DeInitialize(), 0);
    }
    // SilentPeerTimesOutThroughStatusAndReads lowers the alive time-out to 1, so it is put back
    // here for the tests that follow.
    OVC_Setup_Session_Alive_Timeout(60);
    EXPECT_EQ(chdir(old_cwd.c_str()), 0);
  }

  // The test seam: a reserved record made connected on one path towards a loopback port.
  int install(int path, bool device, uint32_t kind, uint32_t idLow, uint32_t idHigh, uint16_t port,
              uint16_t relayId = 0) {
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns int;
    // after a failure the calls below get a negative sid.
    int sid = OVC_Get_SessionID();
    EXPECT_GE(sid, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(ovc_set_send_path(path, sid, gUdpConn, reinterpret_cast<sockaddr*>(&peer)), 0);
    OvcSessionLockGuard g;
    SessionInfo* s = ovc_session_at(sid);
    s->isDevice = device ? 1 : 0;
    // In these tests kind 0 gives a long ID that is carried in an extension, and kind 1 gives a
    // short ID whose low 16 bits go into the header.
    RandomIDValueUpdate(&s->randomId, kind, idLow, idHigh);
    s->relayRandomId = relayId;
    // State 2 is the connected state that writes, reads and closes require; WriteRefusals shows a
    // record in this state with no path.
    s->state = 2;
    return sid;
  }

  void run_alive_passes(int n) {
    // Each call is one alive pass; a fresh session sends its first alive on the second pass.
    for (int i = 0; i < n; ++i) ovc_session_alive_task(nullptr, 1000, 0, nullptr, 0);
  }
};

// A running Python peer: its port, then its decoded lines.
struct Peer {
  FILE* p = nullptr;
  uint16_t port = 0;
  explicit Peer(int count) {
    // The peer is told how many datagrams to decode; its first output line is "PORT <n>", and port
    // stays 0 if popen fails or prints nothing.
    p = popen(ovc_test::peer_command("session_peer.py " + std::to_string(count) + " 20").c_str(), "r");
    char line[256];
    if (p && fgets(line, sizeof line, p)) sscanf(line, "PORT %hu", &port);
  }
  std::vector<std::string> lines() {
    // Blocks on the pipe until the peer prints DONE or exits; a line longer than 8191 bytes would
    // come back split.
    std::vector<std::string> out;
    char line[8192];
    while (p && fgets(line, sizeof line, p)) {
      std::string l(line);
      if (l.rfind("DONE", 0) == 0) break;
      out.push_back(l);
    }
    return out;
  }
  ~Peer() {
    // pclose waits for the peer process to end.
    if (p) pclose(p);
  }
};

// A small reader of the peer's flat JSON lines.
std::string field(const std::string& json, const std::string& key) {
  // Only the first match counts, and the leading quote keeps "id" from matching inside "randomId";
  // a missing key gives "", on which num throws.
  std::string k = "\"" + key + "\": ";
  size_t at = json.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
  // An array keeps its brackets: "long_id": [5, 6] yields "[5, 6]".
  if (json[at] == '[') end = json.find(']', at) + 1;
  std::string v = json.substr(at, end - at);
  if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() - 2);
  return v;
}
long num(const std::string& json, const std::string& key) { return std::stol(field(json, key)); }

// Lowercase two-digit hex for each byte, the format the peer prints payloads in.
std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}
}  // namespace

TEST_F(Sessions, PeerDecodesDataAliveAndCloseOnEveryPath) {
  struct Case {
    int path;
    bool device;
    uint32_t kind, idLow, idHigh;
    uint16_t relayId;
    long dataType, aliveType, closeType, route;
    int closes;
  };
  // closes is the number of close datagrams the peer must decode: three on direct paths, five on
  // relayed ones. route is the route byte the peer reads from every datagram.
  const Case cases[] = {
      {0, false, 1, 0x1234, 0, 0, 0x0407, 0x0427, 0x0417, 0x21, 3},
      {1, true, 0, 0xA1B2C3D4u, 0x01020304u, 0, 0x0408, 0x0428, 0x0418, 0x12, 3},
      {2, false, 1, 0x4321, 0, 0x7777, 0x0504, 0x0524, 0x0514, 0x24, 5},
      {3, true, 0, 0x55667788u, 0x99AABBCCu, 0x0102, 0x0502, 0x0522, 0x0512, 0x14, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path " + std::to_string(c.path));
    // The peer decodes 3 + closes datagrams: the small write, the large write, one alive, then the
    // closes.
    Peer peer(3 + c.closes);
    ASSERT_NE(peer.port, 0);
    int sid = install(c.path, c.device, c.kind, c.idLow, c.idHigh, peer.port, c.relayId);
    const std::string small = "hello";
    // 1388 bytes is the largest payload accepted and 1389 is refused; the pattern i*7 makes a
    // shifted or reordered byte show up in the hex comparison.
    std::string big(1388, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7);
    ASSERT_EQ(OVC_Session_Channel_ON(sid, 5), 0);
    EXPECT_EQ(OVC_Session_Write(sid, small.data(), (unsigned)small.size(), 0), 5);
    EXPECT_EQ(OVC_Session_Write(sid, big.data(), (unsigned)big.size(), 5), 1388);
    EXPECT_EQ(OVC_Session_Write(sid, big.data(), 1389, 5), OVC_ER_INVALID_ARG);
    run_alive_passes(2);  // a fresh session sends an alive every second pass
    OVC_Session_Close(sid);
    EXPECT_EQ(OVC_Check_Session_Status(sid), OVC_ER_INVALID_SID);
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), (size_t)(3 + c.closes));
    for (auto& l : lines) ASSERT_EQ(field(l, "error"), "") << l;
    bool longId = c.kind == 0;
    // Relayed paths carry the relay id and direct paths the low 16 bits of idLow; path 0 expects
    // 0x1234, that is 4660.
    uint16_t expectId = c.path >= 2 ? c.relayId : (uint16_t)c.idLow;
    // Data: type, route, id, channel, seq, payload; a long ID adds its 12-byte extension.
    EXPECT_EQ(num(lines[0], "type"), c.dataType);
    EXPECT_EQ(num(lines[0], "route"), c.route);
    EXPECT_EQ(num(lines[0], "randomId"), expectId);
    EXPECT_EQ(num(lines[0], "channel"), 0);
    EXPECT_EQ(num(lines[0], "seq"), 0);
    // 0x02 is set on every path, and 0x08 as well when a long ID is used.
    EXPECT_EQ(num(lines[0], "flags") & 0x0A, longId ? 0x0A : 0x02);
    // A 16-byte header, plus 12 for a long ID, plus the payload: path 1's "hello" comes to 16+12+5
    // = 33.
    EXPECT_EQ(num(lines[0], "size"), 16 + (longId ? 12 : 0) + 5);
    EXPECT_EQ(field(lines[0], "payload"), hex(small));
    EXPECT_EQ(num(lines[1], "channel"), 5);
    EXPECT_EQ(num(lines[1], "size"), 16 + (longId ? 12 : 0) + 1388);
    EXPECT_EQ(field(lines[1], "payload"), hex(big));
    if (longId) {
      EXPECT_EQ(field(lines[0], "long_id"), "[" + std::to_string(c.idLow) + ", " + std::to_string(c.idHigh) + "]");
    }
    // Alive: no id on direct paths, the relay id on relayed ones; the long ID as an 8-byte body.
    EXPECT_EQ(num(lines[2], "type"), c.aliveType);
    EXPECT_EQ(num(lines[2], "route"), c.route);
    EXPECT_EQ(num(lines[2], "randomId"), c.path >= 2 ? c.relayId : 0);
    EXPECT_EQ(num(lines[2], "length"), longId ? 8 : 0);
    for (int i = 0; i < c.closes; ++i) {
      const std::string& l = lines[3 + (size_t)i];
      EXPECT_EQ(num(l, "type"), c.closeType);
      EXPECT_EQ(num(l, "route"), c.route);
      EXPECT_EQ(num(l, "randomId"), expectId);
      EXPECT_EQ(num(l, "length"), longId ? 8 : 0);
    }
  }
}

TEST_F(Sessions, WriteRefusals) {
  int sid = install(0, false, 1, 1, 0, 9);
  char b[4] = {};
  // Both an off channel (3) and an out-of-range one (32) give CHANNEL_OFF on write.
  EXPECT_EQ(OVC_Session_Write(sid, b, 4, 3), OVC_ER_CHANNEL_OFF);
  EXPECT_EQ(OVC_Session_Write(sid, b, 4, 32), OVC_ER_CHANNEL_OFF);
  EXPECT_EQ(OVC_Session_Write(-1, b, 4, 0), OVC_ER_INVALID_SID);
  // 1024 is one past the cap set in SetUp.
  EXPECT_EQ(OVC_Session_Write(1024, b, 4, 0), OVC_ER_INVALID_SID);
  int bare = OVC_Get_SessionID();
  {
    OvcSessionLockGuard g;
    ovc_session_at(bare)->state = 2;  // connected but without a path
  }
  EXPECT_EQ(OVC_Session_Write(bare, b, 4, 0), OVC_ER_NO_PATH);
  EXPECT_EQ(OVC_Session_Channel_OFF(sid, 0), 0);
  EXPECT_EQ(OVC_Session_Channel_Check_ON_OFF(sid, 0), 1);  // channel 0 stays on
  EXPECT_EQ(OVC_Session_Channel_Check_ON_OFF(sid, 32), OVC_ER_INVALID_ARG);
  EXPECT_EQ(OVC_Session_Channel_ON(sid, 32), OVC_ER_CHANNEL_OFF);
  EXPECT_EQ(OVC_Set_Partial_Encryption(sid, 1), OVC_ER_NO_PARTIAL_ENCRYPTION);
}

TEST_F(Sessions, ReadsTimeOutDetectLossAndBoundTheQueue) {
  int sid = install(0, false, 1, 1, 0, 9);
  char buf[16];
  // A time-out of 0 on an empty queue returns 0 at once, and a size of 0 or below is refused.
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 0, 0), 0);
  EXPECT_EQ(OVC_Session_Read(sid, buf, 0, 0, 0), OVC_ER_INVALID_ARG);
  EXPECT_EQ(OVC_Session_Read(sid, buf, -5, 0, 0), OVC_ER_INVALID_ARG);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 100, 0), OVC_ER_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 100);
  const uint8_t a[] = "first", b[] = "second-and-much-longer-than-the-buffer";
  ASSERT_EQ(__Fill_ReadBuf(sid, a, 5, 0, 0), 0);
  // The arguments after the length are seq and channel; seq jumps from 0 to 2, so the second read
  // reports one lost.
  ASSERT_EQ(__Fill_ReadBuf(sid, b, sizeof b, 2, 0), 0);  // seq 1 was lost
  uint16_t seq = 0;
  uint8_t lost = 9;
  EXPECT_EQ(OVC_Session_Read_Check_Lost(sid, buf, sizeof buf, 0, &seq, &lost, 0), 5);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(lost, 0);
  // b is 39 bytes counting its terminating NUL, and it is cut to the 16-byte buffer.
  EXPECT_EQ(OVC_Session_Read_Check_Lost(sid, buf, sizeof buf, 0, &seq, &lost, 0), 16);  // cut to the buffer
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(memcmp(buf, b, 16), 0);
  EXPECT_EQ(__Fill_ReadBuf(sid, a, 5, 0, 7), -1);  // channel off
  for (uint32_t i = 0; i < OVC_READ_QUEUE_LIMIT; ++i) ASSERT_EQ(__Fill_ReadBuf(sid, a, 5, (uint16_t)i, 0), 0);
  EXPECT_EQ(__Fill_ReadBuf(sid, a, 5, 0, 0), -2);
  EXPECT_EQ(ovc_session_at(sid)->readDrops[0], 1u);
  OVC_SessionInfo info;
  info.size = 156;
  ASSERT_EQ(OVC_Session_Check_Ex(sid, &info), 0);
  // rxPackets counts only accepted fills: the two read, plus the OVC_READ_QUEUE_LIMIT queued; the
  // channel-off fill and the dropped one are not counted.
  EXPECT_EQ(info.rxPackets, 2u + OVC_READ_QUEUE_LIMIT);
}

// A read's time-out is measured on the clock, not counted in polls: here every poll waits for the
// session lock, which another thread holds 90 ms at a time, and the read still ends after about
// its 1 s (counted polls took 101 such waits, over 9 s).
TEST_F(Sessions, ReadTimeOutHoldsWhenEveryPollWaits) {
  int sid = install(0, false, 1, 1, 0, 9);
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    // Each round holds the session lock for 90 ms and frees it for 5 ms, so nearly every poll of
    // the read has to wait.
    while (!stop) {
      {
        OvcSessionLockGuard g;
        usleep(90000);
      }
      usleep(5000);
    }
  });
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 1000, 0), OVC_ER_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  holder.join();
  EXPECT_GE(ms, 1000);
  // The upper bound fails a time-out that counts polls, which would take over 9 s here.
  EXPECT_LT(ms, 5000);
}

TEST_F(Sessions, SilentPeerTimesOutThroughStatusAndReads) {
  OVC_Setup_Session_Alive_Timeout(1);
  int sid = install(0, false, 1, 1, 0, 9);
  // Static because only a lambda without captures converts to the callback's function pointer
  // type.
  static int status_code = 0;
  status_code = 0;
  ASSERT_EQ(OVC_Session_Check_ByCallBackFn(sid, [](int, int code) { status_code = code; }), 0);
  const uint8_t a[] = "queued";
  ASSERT_EQ(__Fill_ReadBuf(sid, a, 6, 0, 0), 0);  // also resets the alive count
  run_alive_passes(2);
  EXPECT_EQ(OVC_Check_Session_Status(sid), 0);
  EXPECT_EQ(AT(sid, OVC_INTERNAL_GUARD), 2);
  EXPECT_EQ(AT(sid, 1), 255);
  // With a time-out of 1, the third pass ends the session; both the status check and the callback
  // see CLOSED_TIMEOUT.
  run_alive_passes(1);
  EXPECT_EQ(OVC_Check_Session_Status(sid), OVC_ER_CLOSED_TIMEOUT);
  EXPECT_EQ(status_code, OVC_ER_CLOSED_TIMEOUT);
  char buf[8];
  // What arrived before the end is still handed out; then the end is reported.
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 0, 0), 6);
  EXPECT_EQ(memcmp(buf, "queued", 6), 0);
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 0, 0), OVC_ER_CLOSED_TIMEOUT);
  // Even with a 100 ms wait, a closed session reports its end code rather than a time-out.
  EXPECT_EQ(OVC_Session_Read(sid, buf, sizeof buf, 100, 0), OVC_ER_CLOSED_TIMEOUT);
  OVC_Session_Close(sid);
  EXPECT_EQ(OVC_Check_Session_Status(sid), OVC_ER_INVALID_SID);
}

TEST_F(Sessions, StatusRecordsAndTheirSizes) {
  int sid = install(0, false, 1, 1, 0, 4321);
  OVC_SessionInfo info;
  // The 0xEE fill shows any field the call leaves unwritten.
  memset(&info, 0xEE, sizeof info);
  info.size = 100;
  EXPECT_EQ(OVC_Session_Check_Ex(sid, &info), OVC_ER_INVALID_ARG);
  info.size = 156;
  ASSERT_EQ(OVC_Session_Check_Ex(sid, &info), 0);
  EXPECT_EQ(info.mode, 2);
  EXPECT_EQ(info.relayKind, 0);
  EXPECT_STREQ(info.remoteIp, "127.0.0.1");
  EXPECT_EQ(info.remotePort, 4321);
  // A 92-byte caller record: nothing written past it.
  uint8_t raw[156];
  memset(raw, 0xEE, sizeof raw);
  // The caller's size sits in the first 4 bytes and mode at byte 4; the loop below checks that
  // bytes 92 to 155 keep their fill.
  uint32_t size = 92;
  memcpy(raw, &size, 4);
  ASSERT_EQ(OVC_Session_Check_Ex(sid, reinterpret_cast<OVC_SessionInfo*>(raw)), 0);
  for (int i = 92; i < 156; ++i) ASSERT_EQ(raw[i], 0xEE) << i;
  EXPECT_EQ(raw[4], 2);
  OVC_SessionInfoShort shortInfo;
  ASSERT_EQ(OVC_Session_Check(sid, &shortInfo), 0);
  EXPECT_EQ(shortInfo.mode, 2);
  EXPECT_STREQ(shortInfo.remoteIp, "127.0.0.1");
  EXPECT_EQ(shortInfo.remotePort, 4321);
  // Relayed path 3 with device set reports mode 1 and relayKind 2, against mode 2 and relayKind 0
  // for direct path 0.
  int relayed = install(3, true, 1, 1, 0, 4322);
  info.size = 156;
  ASSERT_EQ(OVC_Session_Check_Ex(relayed, &info), 0);
  EXPECT_EQ(info.mode, 1);
  EXPECT_EQ(info.relayKind, 2);
  EXPECT_EQ(info.isDevice, 1);
  // A reserved record that was never connected counts as an invalid sid, and mode is still set to
  // 255.
  int unused = OVC_Get_SessionID();
  ASSERT_EQ(OVC_Session_Check_Ex(unused, &info), OVC_ER_INVALID_SID);
  EXPECT_EQ(info.mode, 255);
}

TEST_F(Sessions, ChannelsAndCallbackSetters) {
  int sid = install(0, false, 1, 1, 0, 9);
  // Free channels come in order from 1, since channel 0 is always on; after 31 there are none
  // left.
  for (int ch = 1; ch < 31; ++ch) ASSERT_EQ(OVC_Session_Get_Free_Channel(sid), ch);
  EXPECT_EQ(OVC_Session_Get_Free_Channel(sid), 31);
  EXPECT_EQ(OVC_Session_Get_Free_Channel(sid), OVC_ER_NO_FREE_CHANNEL);
  EXPECT_EQ(OVC_Session_Channel_OFF(sid, 7), 0);
  EXPECT_EQ(OVC_Session_Channel_Check_ON_OFF(sid, 7), 0);
  // Once channel 7 is turned off it is handed out again, as the only free channel.
  EXPECT_EQ(OVC_Session_Get_Free_Channel(sid), 7);
  // Setters ignore a wrong guard, a channel past 31 and a bad sid.
  auto cb = [](int, uint8_t, int) {};
  OVC_Session_Set_CloseCb(sid, 32, cb, OVC_INTERNAL_GUARD);
  OVC_Session_Set_CloseCb(-1, 0, cb, OVC_INTERNAL_GUARD);
  OVC_Session_Set_CloseCb(5000, 0, cb, OVC_INTERNAL_GUARD);
  OVC_Session_Set_CloseCb(sid, 0, cb, 1);
  EXPECT_EQ(ovc_session_at(sid)->closeCb[0], nullptr);
  OVC_Session_Set_CloseCb(sid, 31, cb, OVC_INTERNAL_GUARD);
  EXPECT_NE(ovc_session_at(sid)->closeCb[31], nullptr);
  static int closes = 0;
  closes = 0;
  // Closing calls this with reason 2 on channel 3, so closes becomes 2*100+3 = 203; the callbacks
  // on channels 31 and 0 add nothing.
  OVC_Session_Set_CloseCb(sid, 3, [](int, uint8_t ch, int reason) { closes += reason * 100 + ch; }, OVC_INTERNAL_GUARD);
  OVC_Session_Close(sid);
  EXPECT_EQ(closes, 203);
  // The record is already free, so no callback runs and closes stays 203.
  OVC_Session_Close(sid);  // a free record: nothing
  EXPECT_EQ(closes, 203);
}

TEST_F(Sessions, EveryIdUpTo1023ClosesWithinItsTables) {
  std::vector<int> sids;
  for (int i = 0; i < 1024; ++i) {
    int sid = OVC_Get_SessionID();
    ASSERT_EQ(sid, i);
    sids.push_back(sid);
  }
  EXPECT_EQ(OVC_Get_SessionID(), OVC_ER_NO_FREE_SESSION);
  for (int sid : sids) {
    OvcSessionLockGuard g;
    // State 2 makes every close go through the connected path, which shows that each id up to 1023
    // closes within its tables.
    ovc_session_at(sid)->state = 2;
  }
  for (int sid : sids) OVC_Session_Close(sid);
  for (int sid : sids) EXPECT_EQ(OVC_Check_Session_Status(sid), OVC_ER_INVALID_SID);
  EXPECT_EQ(OVC_Get_SessionID(), 0);
}

TEST_F(Sessions, HundredInitDeinitCyclesWithOpenSessions) {
  static int deinit_closes = 0;
  deinit_closes = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    // The first cycle uses SetUp's initialization; each later cycle starts after the previous
    // DeInitialize.
    if (gOvcState == 0) {
      ASSERT_EQ(OVC_Initialize2(0), 0) << cycle;
      ASSERT_EQ(ovc_open_udp_socket(), 0);
    }
    // The cycles go through every path and both ID kinds, with the device flag alternating.
    int sid = install(cycle % 4, cycle % 2, cycle % 2, 5, 6, 9);
    OVC_Session_Set_CloseCb(sid, 0, [](int, uint8_t, int reason) { deinit_closes += reason; }, OVC_INTERNAL_GUARD);
    ASSERT_EQ(OVC_Session_Channel_ON(sid, 4), 0);
    const uint8_t a[] = "pending";
    ASSERT_EQ(__Fill_ReadBuf(sid, a, 7, 0, 4), 0);
    ASSERT_GE(OVC_Get_SessionID(), 0);  // a reserved record too
    ASSERT_EQ(OVC_DeInitialize(), 0);
  }
  // Each DeInitialize must run the channel-0 close callback of its open session; over 100 cycles
  // the reasons add up to 100.
  EXPECT_EQ(deinit_closes, 100);
}
