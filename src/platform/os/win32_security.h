// The security a new file or folder is created with: the Windows form of the POSIX
// mode asked for. Included only by *_win32.cpp files (and the Windows tests).
#pragma once

#include <windows.h>

#include <memory>

#include "platform/error.h"

namespace qorm2::win32 {

// CreationSecurity is handed to CreateFileW or CreateDirectoryW, so that the object
// is protected from the moment it exists. Its owner is the user of the process
// token (also where an elevated token would make the Administrators group the
// owner of what it creates) and its DACL is protected: nothing the parent folder
// hands down is added. The user gets full control; Everyone gets read, write or
// execute access only where the mode gives "others" those bits (0644, the public
// key file, gives read). Group bits have no counterpart on Windows and give
// nothing, and neither SYSTEM nor Administrators get an entry: backup, restore
// and taking ownership go through their own privileges, which no DACL stops.
// A folder hands the same entries down to what is later created in it.
class CreationSecurity {
 public:
  // forFile / forDirectory build it for mode; they fail with "read the process
  // token: <reason>" or "build a security descriptor: <reason>".
  [[nodiscard]] static Result<CreationSecurity> forFile(unsigned mode);
  [[nodiscard]] static Result<CreationSecurity> forDirectory(unsigned mode);

  // attributes points at the descriptor, which lives as long as this object.
  SECURITY_ATTRIBUTES attributes() const noexcept {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
  }

 private:
  struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { LocalFree(p); }
  };
  explicit CreationSecurity(void* descriptor) noexcept : descriptor_(descriptor) {}
  std::unique_ptr<void, LocalFreeDeleter> descriptor_;
};

}  // namespace qorm2::win32
