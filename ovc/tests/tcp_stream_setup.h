// A TCP stream of the module's connection manager to a loopback peer, set up and waited for.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ovc_state.h"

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

}  // namespace ovc_test
