// The device-query answers that carry a server group at fixed places (0x1005, the device's own
// group; 0x000C, the short query's answer): the group key, the server count after it and the
// server list are read where each kind keeps them, a count beyond the body is cut to the
// servers present, and a body too short for its kind's fixed part is ignored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "loopback_lan.h"
#include "ovc_state.h"

bool ovc_server_packet(const OVC_Head& h, const uint8_t* body, uint32_t blen, const char* text, uint16_t port,
                       TConnection* conn, int overTcp, const ovc_netaddr_t& sender);
int FindGroupOfUid(const char* uid);
bool ovc_group_server_at(int group, int index, ovc_netaddr_t* out);
int ovc_group_server_count(int group);

namespace {

// The wire's 16-byte IPv4 socket address: u16 family 2, u16 port (network order), the address.
void put_sockaddr(uint8_t* at, uint32_t ipHost, uint16_t port) {
  at[0] = 2;
  at[2] = (uint8_t)(port >> 8);
  at[3] = (uint8_t)port;
  at[4] = (uint8_t)(ipHost >> 24);
  at[5] = (uint8_t)(ipHost >> 16);
  at[6] = (uint8_t)(ipHost >> 8);
  at[7] = (uint8_t)ipHost;
}

class QueryAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd.Enter());
    ASSERT_EQ(OVC_Initialize_Internal(0, "127.0.0.11", nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
  }
  void TearDown() override {
    OVC_DeInitialize();
    EXPECT_TRUE(cwd.Leave());
  }
  ovc_test::TempCwd cwd;
};

TEST_F(QueryAnswer, GroupAndServersAreReadWhereEachKindKeepsThem) {
  struct Case {
    const char* name;
    uint16_t type;
    uint32_t keyAt, reflAt, listAt;  // the kind's places
    uint16_t countField;             // the server count the answer states
    int present;                     // servers the body holds
    uint32_t cut;                    // bytes taken off the body's end
    int want;                        // servers in the stored group (-1: no group)
  };
  const Case cases[] = {
      {"own group", 0x1005, 20, 28, 60, 2, 2, 0, 2},
      {"short query", 0x000C, 68, 76, 92, 2, 2, 0, 2},
      {"count beyond the body", 0x000C, 68, 76, 92, 5, 2, 0, 2},
      {"own group, count beyond the body", 0x1005, 20, 28, 60, 9, 3, 0, 3},
      {"own group cut into its fixed part", 0x1005, 20, 28, 60, 0, 0, 1, -1},
      {"short query cut into its fixed part", 0x000C, 68, 76, 92, 0, 0, 1, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    std::string uid = "QUERYANSWER" + std::to_string(n);
    uid.resize(20, '0');
    std::vector<uint8_t> body(c.listAt + 16u * (uint32_t)c.present, 0);
    memcpy(body.data(), uid.data(), 20);
    const int16_t key[3] = {(int16_t)n, 7, (int16_t)(100 + n)};
    memcpy(body.data() + c.keyAt, key, 6);
    body[c.keyAt + 6] = (uint8_t)c.countField;
    body[c.keyAt + 7] = (uint8_t)(c.countField >> 8);
    put_sockaddr(body.data() + c.reflAt, 0x7F000063u, 5000);
    for (int i = 0; i < c.present; ++i)
      put_sockaddr(body.data() + c.listAt + 16 * i, 0x7F0A0000u + (uint32_t)(n << 8) + (uint32_t)i + 1,
                   (uint16_t)(20000 + i));
    body.resize(body.size() - c.cut);
    OVC_Head h{};
    h.magic = OVC_HEAD_MAGIC;
    h.type = c.type;
    h.route = 0x0400;
    h.length = (uint16_t)body.size();
    ovc_netaddr_t sender;
    ASSERT_TRUE(ovc_text_to_netaddr("127.0.0.11", htons(10240), &sender));
    ovc_server_packet(h, body.data(), (uint32_t)body.size(), "127.0.0.11", htons(10240), nullptr, 0, sender);

    const int g = FindGroupOfUid(uid.c_str());
    if (c.want < 0) {
      EXPECT_EQ(g, -1) << c.name;
      continue;
    }
    ASSERT_GE(g, 0) << c.name;
    ASSERT_EQ(ovc_group_server_count(g), c.want) << c.name;
    for (int i = 0; i < c.want; ++i) {
      ovc_netaddr_t a;
      ASSERT_TRUE(ovc_group_server_at(g, i, &a)) << c.name;
      char text[64];
      uint16_t port = 0;
      ASSERT_TRUE(ovc_netaddr_to_text(a, text, sizeof text, &port)) << c.name;
      EXPECT_EQ(ntohs(port), 20000 + i) << c.name;
      EXPECT_NE(std::string(text).find("127.10." + std::to_string(n) + "." + std::to_string(i + 1)),
                std::string::npos)
          << c.name << " " << text;
    }
  }
}

}  // namespace
