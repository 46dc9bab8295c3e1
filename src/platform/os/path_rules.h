// Lexical path rules shared by the POSIX and Windows file code: joining, cleaning
// ("." and ".." resolved, doubled separators collapsed, no trailing separator) and
// the last element. Pure string work; nothing here touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorm2::pathrules {

struct Style {
  char separator;  // written between elements
  bool windows;    // '/' also separates, and paths may start with a volume name
};
inline constexpr Style posixStyle{'/', false};
inline constexpr Style windowsStyle{'\\', true};

inline bool isSeparator(char c, Style style) { return c == '/' || (style.windows && c == '\\'); }

// volumeLength is the length of a leading volume name: "C:" or a UNC "\\host\share"
// on Windows, always 0 on POSIX.
inline std::size_t volumeLength(std::string_view path, Style style) {
  if (!style.windows) return 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // \\host\share: two separators, a host name, a separator, a share name.
  if (path.size() >= 5 && isSeparator(path[0], style) && isSeparator(path[1], style) &&
      !isSeparator(path[2], style) && path[2] != '.') {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i], style)) ++i;
    if (i + 1 < path.size() && !isSeparator(path[i + 1], style)) {
      std::size_t j = i + 1;
      while (j < path.size() && !isSeparator(path[j], style)) ++j;
      return j;
    }
  }
  return 0;
}

// cleanPath returns the shortest lexically equal path: separators collapsed, "."
// elements dropped, each ".." removed with the element before it (at the root it is
// dropped; in a relative path with nothing left before it, it stays). An empty
// result is ".". Windows volume names are kept as written, with '/' turned into '\'.
inline std::string cleanPath(std::string_view path, Style style) {
  const std::size_t volLen = volumeLength(path, style);
  std::string volume(path.substr(0, volLen));
  if (style.windows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A bare UNC share stays as it is; a bare drive or nothing becomes "C:." or ".".
    if (volLen > 2) return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(rest[0], style);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i], style)) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i], style)) ++i;
    std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = volume;
  if (rooted) out += style.separator;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += style.separator;
    out.append(kept[k]);
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

// joinPath joins two elements with the separator and cleans the result; empty
// elements are ignored, and two empty elements give "".
inline std::string joinPath(std::string_view a, std::string_view b, Style style) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined(a);
  // On Windows a bare drive joins without a separator: "C:" + "a" is the relative "C:a".
  const bool bareDrive = style.windows && a.size() == 2 && volumeLength(a, style) == 2;
  if (!bareDrive) joined += style.separator;
  joined.append(b);
  return cleanPath(joined, style);
}

// baseName is the last element: trailing separators are ignored, "" gives "." and a
// path of separators only gives one separator. Windows volume names are dropped first.
inline std::string baseName(std::string_view path, Style style) {
  if (path.empty()) return ".";
  while (path.size() > 1 && isSeparator(path.back(), style)) path.remove_suffix(1);
  path = path.substr(volumeLength(path, style));
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], style)) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, style.separator);
  return std::string(path);
}

// dirName is everything before the last element, cleaned ("." when there is none).
inline std::string dirName(std::string_view path, Style style) {
  const std::size_t volLen = volumeLength(path, style);
  std::size_t i = path.size();
  while (i > volLen && !isSeparator(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(0, i), style);
  return dir;
}

}  // namespace qorm2::pathrules
