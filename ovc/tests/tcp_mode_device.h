// A device module against tests/sim/ovc/servers.py on loopback: the master at <base>1, the P2P
// servers at <base>2 and <base>3, by default with their TCP side on and UDP dropped (so the
// device logs in over TCP), the device's clock at a tenth and its registration rounds 200 ms.
// Each test file takes its own <base> ("127.N.") so that runs of several files never meet.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lan_peer_proc.h"
#include "ovc_device_internal.h"

void ovc_set_device_time_scale(uint32_t percent);
void ovc_set_device_round_ms(uint32_t ms);

namespace ovc_test {

// "127.N.P." with P from the process id.
inline std::string pid_base_addr(const char* net) { return std::string(net) + std::to_string(getpid() % 200 + 20) + "."; }

class TcpModeDevice : public ::testing::Test {
 protected:
  // servers: servers.py's arguments beyond the addresses and its time-out.
  explicit TcpModeDevice(const char* net, std::vector<std::string> servers = {"--tcp", "--mode", "udp-blocked"})
      : base_(pid_base_addr(net)), servers_(std::move(servers)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServers());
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

  void StartServers() {
    srv_.SetScript("servers.py");
    std::vector<std::string> args = {"--master", master_addr(), "--p2p", base_ + "2:0," + base_ + "3:0"};
    args.insert(args.end(), servers_.begin(), servers_.end());
    args.insert(args.end(), {"--timeout", "300"});
    ASSERT_TRUE(srv_.Start(args));
    ASSERT_NE(srv_.WaitFor({"\"ready\""}, 20000), "");
  }

  // Logs in (the module in TCP mode) and waits for the first registration on a stream. Wrapped
  // in ASSERT_NO_FATAL_FAILURE, a failure here ends the test.
  void LoginOverTcp(const char* uid) {
    size_t from = srv_.Count();
    ASSERT_EQ(OVC_Device_Login(uid, "name", "password"), 0);
    ASSERT_TRUE(gTcpMode.load());
    ASSERT_NE(srv_.WaitFor({"\"register\"", uid}, 5000, from), "");
  }

  const std::string& base_addr() const { return base_; }
  std::string master_addr() const { return base_ + "1"; }

  std::string base_;
  std::vector<std::string> servers_;
  LanPeer srv_;
};

}  // namespace ovc_test
