// The device's wait for its server stream (TCP mode, UDP dropped by tests/sim/ovc/servers.py on
// loopback): with wait set, a chosen stream gives 1 unless the login record's peerReached byte
// is 1. The login itself leaves that byte 0, so a TCP-mode login gets its stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tcp_mode_device.h"

namespace {

const char* kDevUid = "OVCSDKDEVWAIT0000001";

class DeviceServerWait : public ovc_test::TcpModeDevice {
 protected:
  DeviceServerWait() : TcpModeDevice("127.98.") {}
};

TEST_F(DeviceServerWait, AChosenStreamCountsUnlessThePeerIsStillBeingReached) {
  ASSERT_NO_FATAL_FAILURE(LoginOverTcp(kDevUid));
  {
    OvcSessionLockGuard g;
    EXPECT_EQ(gLoginSession.peerReached, 0);  // what the login left
  }
  // The stream is chosen already: the wait ends at once and the byte decides.
  const struct {
    uint8_t reached;
    int result;
  } cases[] = {{0, 1}, {1, -1}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE((int)c.reached);
    {
      OvcSessionLockGuard g;
      gLoginSession.peerReached = c.reached;
    }
    EXPECT_EQ(ovc_device_tcp_to_servers(1, 0), c.result);
  }
  OvcSessionLockGuard g;
  gLoginSession.peerReached = 0;
}

}  // namespace
