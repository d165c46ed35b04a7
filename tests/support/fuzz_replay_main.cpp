// Feeds every file of the given seed folders to a fuzz target's entry point, so that each target is built by
// every compiler and run on known inputs in every test run; long runs use the libFuzzer build (clang).
// Usage: <target>_fuzz_replay <seed folder>...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files of the folder in name order, or nothing when it cannot be listed.
std::optional<std::vector<fs::path>> seed_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", folder.c_str(), error.message().c_str());
    return std::nullopt;
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (stream.bad()) return std::nullopt;
  return bytes;
}

// libFuzzer accepts 0 (keep the input) and -1 (never add it to the corpus); anything else is a fault.
bool replay(const fs::path& file) {
  auto bytes = read_bytes(file);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::printf("%s (%zu bytes)\n", file.filename().c_str(), bytes->size());
  std::fflush(stdout);  // a crash below still shows which seed caused it
  const int status = LLVMFuzzerTestOneInput(bytes->data(), bytes->size());
  if (status != 0 && status != -1) {
    std::fprintf(stderr, "%s: the target answered %d\n", file.c_str(), status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed folder>...\n", argv[0]);
    return 2;
  }
  std::size_t passed = 0;
  std::size_t failed = 0;
  for (int index = 1; index < argc; ++index) {
    auto files = seed_files(argv[index]);
    if (!files) return 1;
    for (const fs::path& file : *files) {
      if (replay(file))
        ++passed;
      else
        ++failed;
    }
  }
  // An empty or misnamed folder must not pass as a replay.
  if (passed + failed == 0) {
    std::fprintf(stderr, "no seed files found\n");
    return 1;
  }
  std::printf("replayed %zu seeds, %zu failing\n", passed + failed, failed);
  return failed == 0 ? 0 : 1;
}
