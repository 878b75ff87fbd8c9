// Set-up messages that arrive on TCP streams, fed straight to the handler, for a client waiting
// on the TCP relay. The session sends on the stream a message came from, and the connect's end
// closes every stream but the relay's (the masters', the servers' not in use): so the relay's
// open (0x0303) counts only on the stream of the server entry that asked the relay, and a knock,
// which only ever comes over UDP, is not heard on a stream at all. Either one taken from another
// stream would leave the session sending on a destroyed connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ovc_state.h"
#include "tcp_stream_setup.h"

namespace {

const char* kMaster = "127.0.0.41";
const char* kUid = "OVCTCPRELAYOPEN00001";
constexpr uint16_t kTcpPort = 21047;

using Conn = ovc_test::UnconnectedStream;

class TcpStreamAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OVC_Initialize_Internal(0, kMaster, nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
    ASSERT_NE(relay_.c, nullptr);
    ASSERT_NE(other_.c, nullptr);
    OvcSessionLockGuard g;
    sid_ = ovc_get_free_session();
    ASSERT_GE(sid_, 0);
    // The relay was asked on the master's address, on the servers' TCP port.
    ovc_netaddr_t relay;
    ovc_text_to_netaddr(kMaster, htons(kTcpPort), &relay);
    ovc_test::WaitForRelayOpen(gSessionInfo[sid_], kUid, 0x4411, 0x5522, relay, relay_.c);
  }
  void TearDown() override {
    {
      OvcSessionLockGuard g;
      // The connections are the test's: the record lets them go without closing them.
      for (SessionServerEntry& e : gSessionInfo[sid_].servers) e.tcpConn = nullptr;
      gSessionInfo[sid_].tcpRelayConn = gSessionInfo[sid_].sendConn = nullptr;
    }
    OVC_DeInitialize();
  }

  // A 0x0303 from the relay's address over the given stream; long form names the session's
  // random ID.
  void Open(TConnection* conn, bool longForm) {
    std::vector<uint8_t> b(longForm ? 88 : 56, 0);
    memcpy(b.data(), kUid, 20);
    b[20] = 0x34, b[21] = 0x12;
    if (longForm) {
      ovc_put_u32(b.data() + 56, 0x4411);
      ovc_put_u32(b.data() + 60, 0x5522);
    }
    Feed(0x0303, b, conn);
  }

  void Feed(uint16_t type, const std::vector<uint8_t>& b, TConnection* conn) {
    ovc_test::FeedOnStream(type, b, kMaster, kTcpPort, conn);
  }

  Conn relay_, other_;
  int sid_ = -1;
};

TEST_F(TcpStreamAnswers, CountsOnlyOnTheStreamThatAskedTheRelay) {
  for (bool longForm : {false, true}) {
    SCOPED_TRACE(longForm ? "long form" : "short form");
    {
      OvcSessionLockGuard g;
      SessionInfo& s = gSessionInfo[sid_];
      s.state = 1, s.tcpState = 16, s.sendPathType = -1, s.sendConn = s.tcpRelayConn = nullptr;
      s.relayRandomId = 0;
      RandomIDValueUpdate(&s.randomId, 0, 0x4411, 0x5522);
      s.servers[0].tcpStep = 15, s.servers[0].tcpInUse = 0;
    }
    // Same address and port, another stream (a master's, say): not the relay's answer.
    Open(other_.c, longForm);
    {
      OvcSessionLockGuard g;
      const SessionInfo& s = gSessionInfo[sid_];
      EXPECT_EQ(s.state, 1);
      EXPECT_EQ(s.tcpState, 16);
      EXPECT_NE(s.sendConn, other_.c);
      EXPECT_EQ(s.servers[0].tcpInUse, 0);
    }
    // The relay's own stream brings the session up on it and keeps that stream open.
    Open(relay_.c, longForm);
    OvcSessionLockGuard g;
    const SessionInfo& s = gSessionInfo[sid_];
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.tcpState, 18);
    EXPECT_EQ(s.connectMode, 1);
    EXPECT_EQ(s.sendPathType, 3);
    EXPECT_EQ(s.sendConn, relay_.c);
    EXPECT_EQ(s.servers[0].tcpStep, 18);
    EXPECT_EQ(s.servers[0].tcpInUse, 1);
  }
}

TEST_F(TcpStreamAnswers, KnocksOnAStreamAreNotHeard) {
  std::vector<uint8_t> b(28, 0);
  memcpy(b.data(), kUid, 20);
  ovc_put_u32(b.data() + 20, 0x4411);
  ovc_put_u32(b.data() + 24, 0x5522);
  for (uint16_t type : {0x0401, 0x0402, 0x0404}) {
    SCOPED_TRACE(type);
    Feed(type, b, other_.c);
    OvcSessionLockGuard g;
    const SessionInfo& s = gSessionInfo[sid_];
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.sendPathType, -1);
    EXPECT_EQ(s.sendConn, nullptr);
  }
}

}  // namespace
