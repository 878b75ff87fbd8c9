// TCP streams in the tests: a stream of the module's connection manager to a loopback peer, set
// up and waited for; an unconnected stream object; a server message fed to the handler as if it
// came on a stream; a client session waiting on a stream for the relay's open.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ovc_state.h"
#include "server_feed.h"

namespace ovc_test {

// Connects c to addr:port and waits until it is ready (up to 5 s); wrap in
// ASSERT_NO_FATAL_FAILURE.
inline void ConnectStream(TConnection* c, const std::string& addr, uint16_t port) {
  uint16_t portNet = htons(port);
  ASSERT_EQ(TConn_setup(c, addr.c_str(), &portNet, nullptr, nullptr, nullptr, nullptr), 0);
  int st = 0;
  for (int i = 0; i < 500 && st != TCONN_STATE_READY; ++i) {
    c->ops()->getState(c, &st);
    if (st != TCONN_STATE_READY) usleep(10000);
  }
  ASSERT_EQ(st, TCONN_STATE_READY);
}

// A TCP connection object of no manager, never set up: a stream for the handler to see.
struct UnconnectedStream {
  TConnection* c = nullptr;
  UnconnectedStream() { TConnection_new(TCONN_TCP, TCONN_CLIENT, 0, &c); }
  ~UnconnectedStream() { c->ops()->decRef(c); }
};

// A server message (tag 20) to the handler as if it came on conn over TCP from text:port.
inline void FeedOnStream(uint16_t type, const std::vector<uint8_t>& body, const std::string& text, uint16_t port,
                         TConnection* conn) {
  FeedServerMessage(type, body, text, port, conn, 1);
}

// A client session (the caller holds the session lock) waiting for the relay's open on conn: the
// relay was asked through server entry 0, at relay.
inline void WaitForRelayOpen(SessionInfo& s, const char* uid, uint32_t low, uint32_t high, const ovc_netaddr_t& relay,
                             TConnection* conn) {
  memcpy(s.uid, uid, 20);
  s.state = 1;
  s.isDevice = 0;
  RandomIDValueUpdate(&s.randomId, 0, low, high);
  s.tcpState = 16;
  s.servers[0].tcpAddr = relay;
  s.servers[0].tcpStep = 15;
  s.servers[0].tcpConn = conn;
}

}  // namespace ovc_test
