// The device's wait for its server stream (TCP mode, UDP dropped by tests/sim/ovc/servers.py on
// loopback): with wait set, a chosen stream gives 1 unless the login record's peerReached byte
// is 1. The login itself leaves that byte 0, so a TCP-mode login gets its stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lan_peer_proc.h"
#include "ovc_device_internal.h"

void ovc_set_device_time_scale(uint32_t percent);
void ovc_set_device_round_ms(uint32_t ms);

using ovc_test::LanPeer;

namespace {

const char* kDevUid = "OVCSDKDEVWAIT0000001";

std::string base_addr() { return "127.98." + std::to_string(getpid() % 200 + 20) + "."; }
std::string master_addr() { return base_addr() + "1"; }

class DeviceServerWait : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.SetScript("servers.py");
    std::string b = base_addr();
    ASSERT_TRUE(srv_.Start({"--master", master_addr(), "--p2p", b + "2:0," + b + "3:0", "--tcp", "--mode",
                            "udp-blocked", "--timeout", "300"}));
    ASSERT_NE(srv_.WaitFor({"\"ready\""}, 20000), "");
    ovc_set_device_time_scale(10);
    ovc_set_device_round_ms(200);
    ASSERT_EQ(OVC_Initialize_Internal(0, master_addr().c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
  }
  void TearDown() override {
    OVC_DeInitialize();
    ovc_set_device_time_scale(100);
    ovc_set_device_round_ms(0);
    srv_.Stop();
  }
  LanPeer srv_;
};

TEST_F(DeviceServerWait, AChosenStreamCountsUnlessThePeerIsStillBeingReached) {
  size_t from = srv_.Count();
  ASSERT_EQ(OVC_Device_Login(kDevUid, "name", "password"), 0);
  ASSERT_TRUE(gTcpMode.load());
  ASSERT_NE(srv_.WaitFor({"\"register\"", kDevUid}, 5000, from), "");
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
