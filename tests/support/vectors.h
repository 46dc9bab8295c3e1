// Reader for the test-vector files under tests/data/vectors/: blocks of
// "name = value" lines separated by blank lines, "# comment" lines, and
// "[section]" headers that apply to the blocks after them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qorm2::test {

struct VectorCase {
  std::string section;
  int line = 0;  // where the block starts, for failure messages
  std::map<std::string, std::string> values;

  bool has(const std::string& name) const { return values.count(name) != 0; }
  const std::string& text(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) throw std::runtime_error("vector block at line " + std::to_string(line) + " lacks " + name);
    return it->second;
  }
  std::vector<std::uint8_t> hex(const std::string& name) const {
    const std::string& h = text(name);
    std::vector<std::uint8_t> out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return out;
  }
};

inline std::string testDataPath(const std::string& relative) { return std::string(QORM2_TEST_DATA) + "/" + relative; }

inline std::vector<VectorCase> loadVectors(const std::string& relative) {
  std::ifstream in(testDataPath(relative));
  if (!in) throw std::runtime_error("cannot open test data " + relative);
  std::vector<VectorCase> cases;
  std::string section, line;
  VectorCase current;
  int lineNo = 0;
  auto flush = [&] {
    if (!current.values.empty()) cases.push_back(std::move(current));
    current = VectorCase{};
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) { flush(); continue; }
    if (line[0] == '#') continue;
    if (line[0] == '[') { flush(); section = line.substr(1, line.find(']') - 1); continue; }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) throw std::runtime_error("bad vector line " + std::to_string(lineNo) + " in " + relative);
    if (current.values.empty()) { current.section = section; current.line = lineNo; }
    current.values[line.substr(0, eq)] = line.substr(eq + 3);
  }
  flush();
  return cases;
}

}  // namespace qorm2::test
