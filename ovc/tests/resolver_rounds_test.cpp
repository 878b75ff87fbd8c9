// Resolutions that overlap: every connect resets the resolution while the region threads of an
// earlier one may still run, and the customised masters are merged while a region may still
// write. The look-up is replaced by a table of names whose answers the test holds back at will,
// and a pause after a region's report makes the windows between the threads' steps reachable.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lookup_gates.h"
#include "ovc_state.h"

int ovc_device_custom_masters();

int ovc_master_entry(int i, char* host, size_t size, uint16_t* portNet);

namespace {

using ovc_test::Gates;

Gates gGates;
std::map<std::string, std::vector<std::string>> gAddrs;  // set before any thread runs

ovc_host_list_t* make_list(const std::vector<std::string>& texts) {
  ovc_host_list_t* l = ovc_new_host_list("rounds_list");
  for (const std::string& t : texts) {
    ovc_netaddr_t a{};
    ovc_netaddr_put_content(t.c_str(), 0, &a);
    ovc_host_list_append(l, a);
  }
  return l;
}

int gated_lookup(const char* name, ovc_host_list_t** first, ovc_host_list_t** second) {
  gGates.Pass(name);
  auto it = gAddrs.find(name);
  if (it == gAddrs.end() || it->second.empty()) return -2;
  *first = make_list(it->second);
  *second = make_list({});
  return 0;
}

void gated_pause(int region) { gGates.Pass("pause" + std::to_string(region)); }

std::vector<std::string> table() {
  std::vector<std::string> v;
  for (int i = 0; i < 12; ++i) {
    char host[128];
    if (ovc_master_entry(i, host, sizeof host, nullptr)) v.push_back(host);
  }
  return v;
}

bool wait_state_not_zero() {
  for (int i = 0; i < 1000; ++i) {
    if (ovc_get_master_state() != 0) return true;
    usleep(10000);
  }
  return false;
}

class ResolverRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OVC_Initialize2(0), 0);
    gGates.Reset();
    gAddrs = {{"m0.test", {"198.51.100.1"}}, {"m1.test", {"203.0.113.1"}}, {"c1.test", {"203.0.113.50"}}};
    const char* none[7] = {"", "", "", "", "", "", ""};
    ovc_set_fallback_masters(none);
    ovc_set_master_lookup(gated_lookup);
    ovc_set_resolver_pause(gated_pause);
    memset(ovc_master_table(), 0, 12 * sizeof(MasterAddr));
    ovc_set_master_state(0);
  }
  void TearDown() override {
    gGates.Reset();  // lets every waiting thread go
    for (int i = 0; i < 300 && ovc_get_master_state() == 0; ++i) usleep(10000);
    usleep(100000);  // the region threads end
    ovc_set_resolver_pause(nullptr);
    ovc_set_master_lookup(nullptr);
    ovc_set_master_names("", "");
    ovc_set_custom_master_names(nullptr);
    OVC_DeInitialize();
  }
};

// A connect resets the resolution while the first round's region-0 thread is busy. That thread
// is still "running", so the new round starts no thread for region 0; the new round must get
// region 0's address anyway, and must not fail because the empty region 1 reported first.
TEST_F(ResolverRounds, AResetWhileARegionIsBusyLeavesTheNewRoundServed) {
  struct Case {
    const char* what;
    const char* gate;  // where region 0's thread is held when the reset comes
    int lookups;       // of m0.test in all
  };
  const Case cases[] = {
      // It has written and reported in round 1: it resolves again for round 2.
      {"after its report", "pause0", 2},
      // Its look-up answers after the reset: the answer counts for round 2.
      {"during its look-up", "m0.test", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gGates.Reset();
    ovc_set_master_names("m0.test", "");
    gGates.Shut(c.gate);
    ASSERT_EQ(OVC_Resolve_MasterServer_Name(), 0);
    ASSERT_TRUE(gGates.WaitWaiting(c.gate));
    ASSERT_TRUE(gGates.WaitCalls("pause1", 1));  // region 1 (no name) reported in round 1

    ASSERT_EQ(OVC_Resolve_MasterServer_Name(), 0);  // round 2
    ASSERT_TRUE(gGates.WaitCalls("pause1", 2));     // region 1 reported in round 2, nothing found
    EXPECT_EQ(ovc_get_master_state(), 0);           // region 0 has not reported in round 2
    gGates.Open(c.gate);

    ASSERT_TRUE(wait_state_not_zero());
    for (int i = 0; i < 300 && gGates.Calls("pause0") < c.lookups; ++i) usleep(10000);
    usleep(50000);
    EXPECT_EQ(ovc_get_master_state(), 1);
    EXPECT_EQ(table(), std::vector<std::string>{"198.51.100.1"});
    EXPECT_EQ(ovc_master_addr_count(), 1);
    EXPECT_EQ(gGates.Calls("m0.test"), c.lookups);

    // A third round still starts a thread for region 0 (none is left "running" for good).
    ASSERT_EQ(OVC_Resolve_MasterServer_Name(), 0);
    ASSERT_TRUE(wait_state_not_zero());
    EXPECT_EQ(ovc_get_master_state(), 1);
    EXPECT_EQ(gGates.Calls("m0.test"), c.lookups + 1);
    for (int i = 0; i < 300 && gGates.Calls("pause0") < c.lookups + 1; ++i) usleep(10000);
    usleep(50000);
  }
}

// The customised masters are merged behind the resolved ones. Neither a region that writes
// while the merge looks its names up, nor one that ends after the merge, nor a later round
// loses them; MasterAddrCount counts only the resolved entries.
TEST_F(ResolverRounds, MergedCustomisedMastersSurviveLaterWritesAndRounds) {
  ovc_set_master_names("m0.test", "m1.test");
  const char* custom[4] = {"c1.test", "", "", ""};
  ovc_set_custom_master_names(custom);
  gGates.Shut("m1.test");
  ASSERT_EQ(ovc_resolve_master_all(), 0);  // region 0 made the masters known
  ASSERT_TRUE(gGates.WaitWaiting("m1.test"));
  EXPECT_EQ(table(), std::vector<std::string>{"198.51.100.1"});

  // Region 1 writes while the merge's look-up runs.
  gGates.Shut("c1.test");
  std::thread merge([] { ovc_merge_customize_master(); });
  ASSERT_TRUE(gGates.WaitWaiting("c1.test"));
  gGates.Open("m1.test");
  for (int i = 0; i < 500 && ovc_master_addr_count() < 2; ++i) usleep(10000);
  ASSERT_EQ(ovc_master_addr_count(), 2);
  gGates.Open("c1.test");
  merge.join();
  const std::vector<std::string> all = {"198.51.100.1", "203.0.113.1", "203.0.113.50"};
  EXPECT_EQ(table(), all);
  EXPECT_EQ(ovc_master_addr_count(), 2);
  ASSERT_TRUE(gGates.WaitCalls("pause1", 1));

  // A later round: known with region 0 alone, the merged address comes back behind it (no new
  // look-up of the customised name); region 1, ending later, puts it behind its own.
  gGates.Shut("m1.test");
  ASSERT_EQ(OVC_Resolve_MasterServer_Name(), 0);
  ASSERT_TRUE(gGates.WaitWaiting("m1.test"));
  ASSERT_TRUE(wait_state_not_zero());
  for (int i = 0; i < 300 && gGates.Calls("pause0") < 2; ++i) usleep(10000);
  EXPECT_EQ(table(), (std::vector<std::string>{"198.51.100.1", "203.0.113.50"}));
  gGates.Open("m1.test");
  ASSERT_TRUE(gGates.WaitCalls("pause1", 2));
  EXPECT_EQ(table(), all);
  EXPECT_EQ(ovc_master_addr_count(), 2);
  EXPECT_EQ(gGates.Calls("c1.test"), 1);
  for (int i = 0; i < 12; ++i) {
    if (!ovc_master_table()[i].host[0]) continue;
    EXPECT_EQ(ovc_master_table()[i].region, i == 0 ? 0 : 1) << i;
  }
}

// The device login's customised masters take the table over while a region's look-up still
// runs in the same round. When that region writes, they stay in the table (behind its entries),
// instead of losing those it writes over.
TEST_F(ResolverRounds, TheDevicesCustomisedMastersSurviveALateRegion) {
  ovc_set_master_names("m0.test", "m1.test");
  gAddrs["c2.test"] = {"203.0.113.51"};
  const char* custom[4] = {"c1.test", "c2.test", "", ""};
  ovc_set_custom_master_names(custom);
  gGates.Shut("m1.test");
  ASSERT_EQ(ovc_resolve_master_all(), 0);  // region 0 made the masters known
  ASSERT_TRUE(gGates.WaitWaiting("m1.test"));
  ASSERT_EQ(ovc_device_custom_masters(), 1);
  EXPECT_EQ(table(), (std::vector<std::string>{"203.0.113.50", "203.0.113.51"}));

  gGates.Open("m1.test");
  ASSERT_TRUE(gGates.WaitCalls("pause1", 1));
  std::vector<std::string> t = table();
  for (const char* c : {"203.0.113.50", "203.0.113.51", "203.0.113.1"})
    EXPECT_NE(std::find(t.begin(), t.end(), c), t.end()) << c;
}

}  // namespace
