#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/os/keystore.h"

namespace qorm2 {
namespace {

// EnvScope sets or clears one environment variable and restores it afterwards.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(KeyStore, PathFromAppDataThenUserProfile) {
  struct Case {
    const char *appData, *userProfile, *want;
  };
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
