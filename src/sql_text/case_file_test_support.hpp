// Test support: reads a file of cases, one per line, fields separated by
// "|" (the last field takes the rest of the line after one space, so it may
// hold "|"), "#" lines and blank lines skipped. In the last field \n \t \r
// \\ and \xHH are decoded.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::test {

struct CaseLine {
  int line_number = 0;
  std::vector<std::string> fields;  // trimmed, except the last, which is decoded
};

inline std::string trim_case_field(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

inline int hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  throw std::runtime_error("bad hex digit in case file");
}

inline std::string decode_case_text(std::string_view text) {
  std::string out;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '\\' || index + 1 >= text.size()) {
      out.push_back(text[index]);
      continue;
    }
    const char code = text[++index];
    if (code == 'n') {
      out.push_back('\n');
    } else if (code == 't') {
      out.push_back('\t');
    } else if (code == 'r') {
      out.push_back('\r');
    } else if (code == 'x' && index + 2 < text.size()) {
      out.push_back(static_cast<char>(hex_digit_value(text[index + 1]) * 16 + hex_digit_value(text[index + 2])));
      index += 2;
    } else {
      out.push_back(code);
    }
  }
  return out;
}

// Every case line of the file with exactly `field_count` fields.
inline std::vector<CaseLine> read_case_file(const std::string& path, std::size_t field_count) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open case file " + path);
  std::vector<CaseLine> cases;
  std::string line;
  int line_number = 0;
  while (std::getline(file, line)) {
    ++line_number;
    if (trim_case_field(line).empty() || line[0] == '#') continue;
    CaseLine parsed{line_number, {}};
    std::string_view rest = line;
    for (std::size_t field = 0; field + 1 < field_count; ++field) {
      const auto bar = rest.find('|');
      if (bar == std::string_view::npos)
        throw std::runtime_error("too few fields on line " + std::to_string(line_number));
      parsed.fields.push_back(trim_case_field(rest.substr(0, bar)));
      rest.remove_prefix(bar + 1);
    }
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    parsed.fields.push_back(decode_case_text(rest));
    cases.push_back(std::move(parsed));
  }
  return cases;
}

}  // namespace pelmar::test
