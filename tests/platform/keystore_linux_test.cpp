// The Linux key store without a Secret Service: every way of not reaching one ends
// in one line that says why and what to use instead, and never in a hang. The round
// trip against a real daemon is tests/keystore/run_secret_service.sh.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/keystore.h"
#include "support/env_scope.h"
#include "support/temp_dir.h"

namespace qorm2 {
namespace {

using test::EnvScope;

const std::string instead =
    "; use -keyfile <path> instead (for the watch service, a key file passed as a systemd credential)";

void expectBothFail(const std::string& reason) {
  auto loaded = loadKeyFromOSKeychain();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "failed to load key from the Secret Service: " + reason + instead);
  auto stored = storeKeyInOSKeychain(std::string(43, 'A') + "=");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "Secret Service store failed: " + reason + instead);
}

TEST(KeyStore, PathFromAppDataThenUserProfile) {
  // Linux keeps no key-store file, but the DPAPI path is worked out as elsewhere.
  EnvScope appData("APPDATA", "");
  EnvScope profile("USERPROFILE", "/home/u");
  EXPECT_EQ(keyStorePath(), "/home/u/AppData/Roaming/KestovarEncryption/master.dpapi");
}

TEST(KeyStore, NoSessionBus) {
  test::TempDir dir;
  // Nothing listens at the address the environment names.
  {
    EnvScope bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path("no-bus")).c_str());
    expectBothFail("no D-Bus session bus (Could not connect: No such file or directory)");
  }
  // No address at all, no bus in the runtime directory, no display to start one for.
  {
    EnvScope bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    EnvScope runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    EnvScope display("DISPLAY", nullptr);
    expectBothFail("no D-Bus session bus (Cannot autolaunch D-Bus without X11 $DISPLAY)");
  }
}

// A bus whose other end cannot be shown to run as this user is never used: the
// key would go to, or come from, whoever runs it. Refused before connecting.
TEST(KeyStore, BusAddressesThatCannotBeCheckedAreRefused) {
  const std::string cannot = "only unix:path= and unix:abstract= bus addresses can be checked";
  struct Case {
    std::string address;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tcp:host=127.0.0.1,port=1",
       "the session bus address tcp:host=127.0.0.1,port=1 cannot be trusted: " + cannot},
      {"nonce-tcp:host=localhost,port=1,noncefile=/tmp/n",
       "the session bus address nonce-tcp:host=localhost,port=1,noncefile=/tmp/n cannot be trusted: " +
           cannot},
      {"unix:tmpdir=/tmp", "the session bus address unix:tmpdir=/tmp cannot be trusted: " + cannot},
      {"unix:dir=/tmp", "the session bus address unix:dir=/tmp cannot be trusted: " + cannot},
      {"unixexec:path=/bin/sh", "the session bus address unixexec:path=/bin/sh cannot be trusted: " + cannot},
      {"launchd:env=X", "the session bus address launchd:env=X cannot be trusted: " + cannot},
      // Every entry of a list is one GLib may use.
      {"unix:abstract=qorm2-nothing-here;tcp:host=127.0.0.1,port=1",
       "the session bus address tcp:host=127.0.0.1,port=1 cannot be trusted: " + cannot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EnvScope bus("DBUS_SESSION_BUS_ADDRESS", c.address.c_str());
    expectBothFail(c.reason);
  }
}

TEST(KeyStore, BusSocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
  test::TempDir dir;
  const std::string path = dir.path("bus");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  if (::chown(path.c_str(), 65534, 65534) != 0) {
    const int error = errno;
    ::close(listener);
    GTEST_SKIP() << "cannot give the socket to uid 65534 here: " << std::strerror(error);
  }
  // Escaped as an address value may be: %2f is '/'.
  std::string escaped = "unix:path=" + dir.path() + "%2fbus,guid=0123456789abcdef0123456789abcdef";
  EnvScope bus("DBUS_SESSION_BUS_ADDRESS", escaped.c_str());
  expectBothFail("the session bus socket " + path + " belongs to another user (uid 65534)");
  ::close(listener);
}

TEST(KeyStore, BusThatNeverAnswersIsGivenUpOnWithinTheBound) {
  // A socket that takes the connection into its backlog and never says a word.
  test::TempDir dir;
  const std::string path = dir.path("mute.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  EnvScope bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());

  const auto start = std::chrono::steady_clock::now();
  auto loaded = loadKeyFromOSKeychain();
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(
      loaded.error().message,
      "failed to load key from the Secret Service: no answer from the D-Bus session bus within 25 seconds" +
          instead);
  EXPECT_LT(waited, std::chrono::seconds(40));
}

}  // namespace
}  // namespace qorm2
