// Test helpers of this folder: a fresh folder removed afterwards, whole-file
// reads and writes, and a profile built from its four required values.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "atomic_file/test_folder.hpp"
#include "records/connection_config.hpp"

namespace pelmar::conn_io_test {

using atomic_file::testing_support::TestFolder;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline ConnectionConfig profile(std::string id, std::string name, Engine engine = Engine::postgres,
                                EnvColor color = EnvColor::gray) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.engine = engine;
  config.color = color;
  return config;
}

}  // namespace pelmar::conn_io_test
