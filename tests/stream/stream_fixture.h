// Shared by the stream tests: keys, test data, the temporary-file check and a
// valid stream to damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "stream/stream.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace qorm2 {

// Not in an unnamed namespace: every test file of the program shares these (GoogleTest
// wants one fixture class per suite).

using test::keyText;
using test::otherKeyText;

inline Bytes testKey(std::uint8_t start = 0) { return test::keyBytes(start); }

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

inline std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

inline void putBe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// frameLayout walks the frames of a stream file: (flag, ciphertext length) each.
inline std::vector<std::pair<int, std::uint32_t>> frameLayout(const std::string& file) {
  std::vector<std::pair<int, std::uint32_t>> frames;
  for (std::size_t at = 64 + be32(file, 60); at + 5 <= file.size();) {
    const std::uint32_t length = be32(file, at + 1);
    frames.emplace_back(file[at], length);
    at += 5 + length;
  }
  return frames;
}

inline std::vector<std::string> partFiles(const test::TempDir& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".part_") != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

// A valid three-frame stream (two full 64 KiB chunks and 100 bytes) to damage.
class StreamDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    plain = pattern(2 * 65536 + 100);
    const std::string in = dir.write("in.bin", plain);
    ASSERT_TRUE(sealStreamFile(in, dir.path("good.qorm2s"), key, 65536));
    good = dir.read("good.qorm2s");
    metaEnd = 64 + be32(good, 60);
    frame1 = metaEnd + 5 + 65536 + 16;
    frame2 = frame1 + 5 + 65536 + 16;
    ASSERT_EQ(good.size(), frame2 + 5 + 100 + 16);
  }

  // openDamaged opens `file` into a destination that already holds "OLD" and
  // checks that a failure leaves it so, with no temporary file behind.
  std::string openDamaged(const std::string& file, const Bytes& withKey) {
    const std::string in = dir.write("bad.qorm2s", file);
    dir.write("dest.txt", "OLD");
    auto opened = openStreamFile(in, dir.path("dest.txt"), withKey);
    if (opened) return "opened";
    EXPECT_EQ(dir.read("dest.txt"), "OLD");
    EXPECT_TRUE(partFiles(dir).empty());
    return opened.error().message;
  }
  std::string openDamaged(const std::string& file) { return openDamaged(file, key); }

  test::TempDir dir;
  const Bytes key = testKey();
  std::string plain, good;
  std::size_t metaEnd = 0, frame1 = 0, frame2 = 0;
};

}  // namespace qorm2
