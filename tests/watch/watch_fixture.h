// Shared by the watch tests: the key, test data, reading what a scan wrote, and
// an inbox and outbox in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "container/container.h"
#include "platform/os/files.h"
#include "support/cli_run.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {

// Not in an unnamed namespace: every test file of the program shares these (GoogleTest
// wants one fixture class per suite).
using test::keyBytes;
using test::keyText;

inline std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 977) & 0xFF);
  return s;
}

inline std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string openContainer(const std::string& path, std::string* filename = nullptr) {
  auto text = readFile(path);
  EXPECT_TRUE(text) << (text ? "" : text.error().message);
  if (!text) return "";
  auto opened = unsealQorm2(asText(*text), keyBytes());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  if (!opened) return "";
  if (filename) *filename = opened->meta.Filename;
  return std::string(asText(opened->plaintext));
}

inline std::string containerLine(const std::string& name, const std::string& outDir) {
  return "[WATCH] Sealed " + name + " -> " + name + ".qorm2 (" +
         std::to_string(std::filesystem::file_size(outDir + "/" + name + ".qorm2")) + " bytes)\n";
}

class Inbox : public ::testing::Test {
 protected:
  std::string inbox() const { return root.path("in"); }
  std::string outbox() const { return root.path("out"); }
  std::string put(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(inbox() + "/" + name).parent_path());
    return root.write("in/" + name, content);
  }
  test::CliResult once(bool removeSource = false) const {
    std::vector<std::string> args = {"watch", "-dir", inbox(), "-out", outbox(), "-key", keyText, "-once"};
    if (removeSource) args.push_back("-remove-source");
    return test::runCli(args);
  }
  test::TempDir root;
};

}  // namespace qorm2
