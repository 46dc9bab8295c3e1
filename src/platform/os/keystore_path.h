// Where the per-user key store lives, from the two environment values that locate it.
#pragma once

#include <string>

#include "platform/os/files.h"

namespace qorm2 {

// keyStoreDirectoryFrom is appData\KestovarEncryption, with appData taken from APPDATA,
// else USERPROFILE\AppData\Roaming (relative to the working directory when both are empty).
inline std::string keyStoreDirectoryFrom(const std::string& appDataEnv, const std::string& userProfileEnv) {
  std::string appData = appDataEnv;
  if (appData.empty()) appData = joinPath(joinPath(userProfileEnv, "AppData"), "Roaming");
  return joinPath(appData, "KestovarEncryption");
}

// keyStorePathFrom is the key-store file inside that directory, "master.dpapi".
inline std::string keyStorePathFrom(const std::string& appDataEnv, const std::string& userProfileEnv) {
  return joinPath(keyStoreDirectoryFrom(appDataEnv, userProfileEnv), "master.dpapi");
}

}  // namespace qorm2
