// The non-blocking connect starts the device query and the TCP path at once, within the call,
// when the masters are known: a recording master (tests/sim/ovc/recorder.py) gets the query
// before a mark the test sends right after the call returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "lan_peer_proc.h"
#include "ovc_state.h"
#include "state_calls.h"

using ovc_test::LanPeer;

namespace {

const char* kUid = "OVCNBSTARTDEVICE0001";

std::string loop_addr(int host) { return "127.95." + std::to_string(getpid() % 200 + 20) + "." + std::to_string(host); }

using Calls = ovc_test::StateCalls;
constexpr auto on_state = ovc_test::StateCalls::Record;

int loopback_only(orvan_net_if_info_t* info) {
  memset(info, 0, sizeof *info);
  info->addr[0] = inet_addr(loop_addr(99).c_str());
  info->mask[0] = 0xFFFFFFFFu;
  return 1;
}

void send_mark(const std::string& addr, uint16_t port, const char* text) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  std::string m = std::string("MARK") + text;
  ASSERT_EQ(sendto(fd, m.data(), m.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)m.size());
  close(fd);
}

// Index of the first recorder line with all the texts, from `from`; -1 none.
int index_of(const std::vector<std::string>& lines, const std::vector<std::string>& texts, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const std::string& t : texts) all = all && lines[i].find(t) != std::string::npos;
    if (all) return (int)i;
  }
  return -1;
}

class NbConnectStart : public ::testing::Test {
 protected:
  void SetUp() override { ovc_set_interface_source(loopback_only); }
  void TearDown() override {
    OVC_DeInitialize();
    OVC_Setup_LANConnection_Timeout(-1);
    ovc_connect_reset();
    ovc_set_interface_source(nullptr);
    master_.Stop();
  }
  LanPeer master_;
};

TEST_F(NbConnectStart, TheFirstDeviceQueryLeavesWithinTheCall) {
  const std::string addr = loop_addr(1);
  master_.SetScript("recorder.py");
  ASSERT_TRUE(master_.Start({"--udp", addr + ":10240", "--timeout", "60"}));
  ASSERT_EQ(OVC_Initialize_Internal(0, addr.c_str(), nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
  OVC_Setup_LANConnection_Timeout(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    size_t from = master_.Count();
    Calls calls;
    int sid = OVC_Connect_ByUIDNB(kUid, on_state, &calls);
    ASSERT_GE(sid, 0);
    // Sent after the call returned: the query, sent inside it, is ahead of it on the wire. A
    // driver that waits for its first 10 ms tick would send the query after the mark.
    send_mark(addr, 10240, std::to_string(round).c_str());
    ASSERT_NE(master_.WaitFor({"\"mark\"", "\"text\": \"" + std::to_string(round) + "\""}, 5000, from), "");
    // The task's next send comes a second later; the first is already there.
    ASSERT_NE(master_.WaitFor({"\"dgram\"", "\"type\": 4103"}, 5000, from), "");
    std::vector<std::string> lines = master_.Lines();
    int query = index_of(lines, {"\"dgram\"", "\"type\": 4103"}, from);
    int mark = index_of(lines, {"\"mark\""}, from);
    EXPECT_GE(query, 0);
    EXPECT_LT(query, mark);
    EXPECT_EQ(OVC_Connect_Stop_BySID(sid), 0);
    OVC_Connect_Stop();
    for (int i = 0; i < 500 && calls.size() < 3; ++i) usleep(10000);
    std::lock_guard<std::mutex> g(calls.mu);
    ASSERT_EQ(calls.seen.size(), 3u);
    EXPECT_EQ(calls.seen[0], std::make_pair(0, 0));
    EXPECT_EQ(calls.seen[1], std::make_pair(1, 0));
    EXPECT_EQ(calls.seen[2], std::make_pair(-1, (int)OVC_ER_CONNECT_STOPPED));
  }
}

}  // namespace
