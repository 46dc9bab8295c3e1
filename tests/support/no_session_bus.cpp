// Linked into every test program on Linux: the tests never reach the desktop's Secret
// Service, so a run on a developer's machine can neither read nor replace the key kept
// in their keyring, and the programs the tests start inherit the same address. A test
// that wants a bus sets its own address for its scope.
#include <cstdlib>

namespace {

const bool sessionBusIsolated = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qorm2-tests-have-no-session-bus", 1);
  return true;
}();

}  // namespace
