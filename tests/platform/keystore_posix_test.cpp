/*
 * Checks how the key store path is worked out from two environment variables, and that loading and
 * storing both fail with one fixed message where no such store exists.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/os/keystore.h"
#include "support/env_scope.h"

namespace qorm2 {
namespace {

using test::EnvScope;

TEST(KeyStore, PathFromAppDataThenUserProfile) {
  struct Case {
    const char *appData, *userProfile, *want;
  };
  // A non-empty APPDATA wins; an empty or null one falls back to USERPROFILE. A trailing slash is
  // not doubled: "/home/u/" and "/home/u" give the same path.
  const Case cases[] = {
      {"/roaming/", "/home/u", "/roaming/KestovarEncryption/master.dpapi"},
      {"", "/home/u", "/home/u/AppData/Roaming/KestovarEncryption/master.dpapi"},
      {nullptr, "/home/u/", "/home/u/AppData/Roaming/KestovarEncryption/master.dpapi"},
      {"", "", "AppData/Roaming/KestovarEncryption/master.dpapi"},  // relative to the working directory
  };
  for (const auto& c : cases) {
    EnvScope appData("APPDATA", c.appData);
    EnvScope profile("USERPROFILE", c.userProfile);
    EXPECT_EQ(keyStorePath(), c.want);
  }
}

TEST(KeyStore, UnavailableHereWithAClearError) {
  const std::string text = "OS key store is not available on this system (Windows DPAPI only)";
  auto loaded = loadKeyFromOSKeychain();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, text);
  auto stored = storeKeyInOSKeychain("AAAA");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, text);
}

}  // namespace
}  // namespace qorm2
