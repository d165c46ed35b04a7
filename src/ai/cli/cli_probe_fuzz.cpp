// libFuzzer target: any bytes as what the agent program prints, probed the
// way a turn probes it. The input up to its first NUL byte is the program's
// help text, the rest what its prompt-file trial prints; a stand-in program
// prints them. What the probe learns must be read from those bytes and stay
// the same when asked again. A difference aborts.
// Run: cli_probe_fuzz -max_len=16384
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ai/cli/cli_options.hpp"
#include "ai/cli/cli_probe.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

// One folder per process: the stand-in program and the two texts it prints,
// written again for every input.
const fs::path& folder() {
  static const fs::path made = [] {
    const fs::path path = fs::temp_directory_path() / ("cli_probe_fuzz." + std::to_string(::getpid()));
    fs::create_directories(path);
    std::ofstream program(path / "agent", std::ios::trunc);
    program << "#!/bin/sh\nif [ \"$1\" = --help ]; then exec /bin/cat '" << (path / "help").string()
            << "'; fi\nexec /bin/cat '" << (path / "trial").string() << "' >&2\n";
    program.close();
    ::chmod((path / "agent").c_str(), 0700);
    return path;
  }();
  return made;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = std::min(input.find('\0'), input.size());
  const std::string_view help = input.substr(0, cut);
  const std::string_view trial = cut < input.size() ? input.substr(cut + 1) : std::string_view();
  write(folder() / "help", help);
  write(folder() / "trial", trial);

  pelmar::CliProbeCache cache;
  const pelmar::CliCapabilities learned = cache.probe(folder() / "agent");
  const std::string shown = pelmar::lossy_utf8(help);
  for (const std::string& option : learned.options) {
    check(option.starts_with("--") && option.size() >= 3);
    check(shown.find(option) != std::string::npos || (option == "--print" && shown.find("-p") != std::string::npos));
  }
  for (const std::string& mode : learned.permission_modes) check(shown.find(mode) != std::string::npos);
  check(learned.options.empty()
            ? !learned.prompt_file
            : learned.prompt_file == pelmar::prompt_file_option_accepted(pelmar::lossy_utf8(trial)));
  check(pelmar::check_required_options(learned, std::nullopt).has_value() ==
        !pelmar::missing_cli_options(learned).empty());
  pelmar::CliRun run;
  run.system_prompt_path = "/tmp/prompt.txt";
  const std::vector<std::string> args = pelmar::cli_args(run, learned);
  check(std::ranges::count(args, "--system-prompt-file") == (learned.prompt_file ? 1 : 0));
  // A program that gave options is kept: asking again reads nothing new.
  if (!learned.options.empty()) {
    write(folder() / "help", "");
    const pelmar::CliCapabilities again = cache.probe(folder() / "agent");
    check(again.options == learned.options && again.permission_modes == learned.permission_modes &&
          again.prompt_file == learned.prompt_file);
  }
  return 0;
}
