// Test helpers of the library: a fresh folder holding a data directory and
// a library root, with files written and links made inside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atomic_file/test_folder.hpp"
#include "library/library_state.hpp"

namespace pelmar::library_test {

namespace fs = std::filesystem;
using atomic_file::testing_support::read_bytes;
using atomic_file::testing_support::TestFolder;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LibraryFixture {
 protected:
  LibraryFixture() {
    fs::create_directories(data_dir());
    fs::create_directories(root());
  }
  fs::path data_dir() const { return folder_ / "data"; }
  fs::path root() const { return folder_ / "lib"; }
  fs::path outside() const { return folder_ / "outside"; }
  Library make_library() const { return Library(data_dir() / "library.json", root()); }

  TestFolder folder_;
};

}  // namespace pelmar::library_test
