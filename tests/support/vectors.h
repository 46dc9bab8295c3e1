// Reader for the test-vector files under tests/data/vectors/: blocks of
// "name = value" lines separated by blank lines, "# comment" lines, and
// "[section]" headers that apply to the blocks after them.
//
// Every attribute is there to be checked: within each section that a test reads
// from, an attribute name that no case of that section was asked for fails the
// test (once the last copy of the section's cases is gone), so a vector file
// cannot carry an expected value that nothing compares.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorm2::test {

// SectionUse: the attribute names one section of a file holds and those read.
struct SectionUse {
  std::string where;
  std::set<std::string> present;
  std::set<std::string> read;

  SectionUse() = default;
  SectionUse(const SectionUse&) = delete;
  SectionUse& operator=(const SectionUse&) = delete;
  ~SectionUse() {
    if (read.empty()) return;  // a section no test looked at
    for (const std::string& name : present) {
      if (read.count(name) == 0) ADD_FAILURE() << where << ": attribute \"" << name << "\" is never checked";
    }
  }
};

struct VectorCase {
  std::string section;
  int line = 0;  // where the block starts, for failure messages
  std::map<std::string, std::string> values;
  std::shared_ptr<SectionUse> use;  // shared by every case of the section and their copies

  bool has(const std::string& name) const {
    markRead(name);
    return values.count(name) != 0;
  }
  const std::string& text(const std::string& name) const {
    markRead(name);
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

 private:
  void markRead(const std::string& name) const {
    if (use) use->read.insert(name);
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
  std::map<std::string, std::shared_ptr<SectionUse>> uses;
  auto flush = [&] {
    if (!current.values.empty()) {
      auto& use = uses[current.section];
      if (!use) {
        use = std::make_shared<SectionUse>();
        use->where = relative + (current.section.empty() ? "" : " [" + current.section + "]");
      }
      for (const auto& [name, value] : current.values) use->present.insert(name);
      current.use = use;
      cases.push_back(std::move(current));
    }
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
