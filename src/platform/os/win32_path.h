// Paths as the wide file API takes them, at any length the file system accepts.
// Included only by *_win32.cpp files (and the Windows tests).
#pragma once

#include <string>
#include <string_view>

namespace qorm2::win32 {

// isDeviceName tells the reserved names that reach a device rather than a file
// (CON, NUL, COM1, CONOUT$, ... as the last element, whatever follows a dot)
// and paths in the device namespace (\\.\...).
bool isDeviceName(std::string_view path);

// extendedPath gives a full path (as GetFullPathNameW makes it) its extended-length
// form, which the system takes as it is, past MAX_PATH: "C:\a" becomes "\\?\C:\a"
// and "\\host\share\a" becomes "\\?\UNC\host\share\a". A path already in the
// extended or device namespace (\\?\, \\.\), and anything that is not a full path,
// comes back unchanged.
std::wstring extendedPath(std::wstring full);

// fsPath is the UTF-8 path as the wide file API should get it: made full against
// the working directory and cleaned the way Windows itself would ("/" and "\\"
// alike, "." and ".." resolved, trailing dots and spaces of an element dropped),
// then in its extended-length form, so relative and absolute paths of any length
// work whether or not the system has long paths turned on. Device names and paths
// written with \\?\ or \\.\ are left exactly as given.
std::wstring fsPath(std::string_view path);

}  // namespace qorm2::win32
