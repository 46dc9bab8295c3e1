// What a terminal shows after some output: enough of one to see whether lines
// printed between progress-line draws arrive whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorm2::test {

struct Screen {
  std::vector<std::string> lines;  // every finished line, trailing blanks dropped
  std::string last;                // the line the cursor is on, as shown
};

// screenOf plays output on an endless terminal: "\r" returns to the left margin,
// "\n" ends the line (as a terminal that turns it into "\r\n" does), and any
// other byte overwrites the character under the cursor.
inline Screen screenOf(std::string_view output) {
  Screen screen;
  std::string row;
  std::size_t column = 0;
  for (char c : output) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      row.erase(row.find_last_not_of(' ') + 1);
      screen.lines.push_back(row);
      row.clear();
      column = 0;
    } else {
      if (column == row.size())
        row.push_back(c);
      else
        row[column] = c;
      ++column;
    }
  }
  screen.last = row;
  return screen;
}

// blank is true for a line with nothing but spaces on it.
inline bool blank(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

}  // namespace qorm2::test
