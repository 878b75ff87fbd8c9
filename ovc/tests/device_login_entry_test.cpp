// The entry checks the blocking and the non-blocking device login share: both count invalid
// UIDs against one limit, and after the third every login is refused, a valid UID too. No
// packet goes out: every call here ends at the entry checks.
#include <gtest/gtest.h>

#include "ovc_state.h"

TEST(DeviceLoginEntry, InvalidUidsCountAcrossBothLoginsUntilEveryLoginIsRefused) {
  const char* valid = "OVCSDKDEVICE00000009";
  auto blocking = [](const char* uid) { return OVC_Device_Login(uid, nullptr, nullptr); };
  auto nonBlocking = [](const char* uid) { return OVC_Device_LoginNB(uid, nullptr, nullptr, nullptr, nullptr); };
  EXPECT_EQ(blocking(valid), OVC_ER_NOT_INITIALIZED);
  EXPECT_EQ(nonBlocking(valid), OVC_ER_NOT_INITIALIZED);
  ASSERT_EQ(OVC_Initialize_Internal(0, "127.0.0.1", nullptr, nullptr, nullptr, OVC_INTERNAL_GUARD), 0);
  const struct {
    int (*login)(const char*);
    const char* uid;
  } refused[] = {
      {+blocking, "SHORT"},     // the first invalid UID
      {+nonBlocking, "SHORT"},  // the second, counted by the other login
      {+blocking, "SHORT"},     // the third
      // Locked out now, whatever the UID (the non-blocking one first: a login that got past
      // the checks would return at once).
      {+nonBlocking, valid},
      {+blocking, valid},
  };
  for (const auto& c : refused) EXPECT_EQ(c.login(c.uid), OVC_ER_INVALID_UID) << c.uid;
  OVC_DeInitialize();
}
