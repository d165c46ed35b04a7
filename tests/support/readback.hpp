// Running the independent readers of tests/readback (and other shell tools)
// from a test. The including target defines PELMAR_READBACK_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pelmar::readback {

inline constexpr std::size_t kOutputCap = 64 << 20;

// Quoted for the shell: the test's own paths and statements only.
inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char byte : text) out += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
  return out + "'";
}

// Standard output of a shell command run under a two-minute limit, capped; a
// failed command fails the test.
inline std::string output_of(const std::string& command) {
  FILE* pipe = ::popen(("timeout 120 " + command).c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0 && out.size() < kOutputCap) out.append(chunk, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

#ifdef PELMAR_READBACK_DIR
// The workbook as exceljs reads it (tests/readback/read_xlsx.mjs); a
// discarded value when it can't be read.
inline nlohmann::json exceljs_book(const std::filesystem::path& file) {
  return nlohmann::json::parse(
      output_of("node " + shell_quoted(PELMAR_READBACK_DIR "/read_xlsx.mjs") + " " + shell_quoted(file.string())),
      nullptr, false);
}

// A data file as DuckDB reads it (tests/readback/read_rows.mjs): columns,
// rows of texts and, for Parquet, the schema.
inline nlohmann::json duckdb_rows(const std::filesystem::path& file, std::string_view format) {
  return nlohmann::json::parse(output_of("node " + shell_quoted(PELMAR_READBACK_DIR "/read_rows.mjs") + " " +
                                         shell_quoted(file.string()) + " " + std::string(format)),
                               nullptr, false);
}
#endif

}  // namespace pelmar::readback
