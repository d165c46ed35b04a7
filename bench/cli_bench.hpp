// The command-line form of the export and import benchmarks: `pelmar export`
// or `pelmar import` started as a process, as a user runs it, so that its
// start, the saved connection, the keyring read and the audit record are all
// in the time. Each run has a data folder of its own whose connections.json
// holds one profile of the test server, with the password in the session's
// keyring (secret-tool, as the app stores it); both go when the run ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace pelmar::bench {

struct CliProfile {
  std::string engine;  // "postgres", "mysql" or "sqlite"
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;  // empty: none stored
  std::string database;  // the SQLite file for sqlite
  std::string tls_mode = "disable";
};

class CliDataDir {
 public:
  explicit CliDataDir(const CliProfile& profile)
      : id_("bench-" + std::to_string(::getpid())),
        folder_(std::filesystem::temp_directory_path() / ("pelmar-cli-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    nlohmann::json config{{"id", id_},
                          {"name", "Bench"},
                          {"engine", profile.engine},
                          {"color", "gray"},
                          {"isProduction", false},
                          {"readOnly", false},
                          {"database", profile.database}};
    if (profile.engine != "sqlite") {
      config["host"] = profile.host;
      config["port"] = profile.port;
      config["username"] = profile.user;
      config["tls"] = {{"mode", profile.tls_mode}};
    }
    std::ofstream(folder_ / "connections.json") << nlohmann::json::array({config}).dump(2);
    stored_ = !profile.password.empty() && store_password(profile.password);
    ready_ = profile.password.empty() || stored_;
    if (!ready_) std::fprintf(stderr, "secret-tool could not store the password: is a keyring session up?\n");
  }
  CliDataDir(const CliDataDir&) = delete;
  CliDataDir& operator=(const CliDataDir&) = delete;
  ~CliDataDir() {
    if (stored_) (void)run_client({"secret-tool", "clear", "service", "dev.pelmar.app", "account", id_}, {});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool ready() const { return ready_; }
  const std::string& id() const { return id_; }

  // `pelmar <args> --quiet` on this folder; ok only when it ended with status 0.
  ClientRun run(const std::string& binary, std::vector<std::string> args) const {
    args.insert(args.begin(), binary);
    args.push_back("--quiet");
    return run_client(std::move(args), {"PELMAR_DATA_DIR=" + folder_.string()});
  }

 private:
  bool store_password(const std::string& password) const {
    const std::filesystem::path input = folder_ / "password";
    {
      std::ofstream out(input, std::ios::binary);
      out << password;
    }
    ::chmod(input.c_str(), S_IRUSR | S_IWUSR);
    const ClientRun stored = run_client({"secret-tool", "store", "--label", "pelmar " + id_, "xdg:schema",
                                         "dev.pelmar.app.Secret", "service", "dev.pelmar.app", "account", id_},
                                        {}, input.string());
    std::filesystem::remove(input);
    return stored.ok;
  }

  std::string id_;
  std::filesystem::path folder_;
  bool stored_ = false;
  bool ready_ = false;
};

// The value after `flag` in the arguments, taken out of them; none without it.
inline std::optional<std::string> take_option(std::vector<char*>& args, const std::string& flag) {
  for (std::size_t at = 1; at + 1 < args.size(); ++at) {
    if (flag == args[at]) {
      std::string value = args[at + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(at), args.begin() + static_cast<std::ptrdiff_t>(at + 2));
      return value;
    }
  }
  return std::nullopt;
}

// The command line's medians beside the in-process ones, and its rate as a share of theirs.
inline void report_cli_beside(const std::string& what, std::uint64_t rows, const std::vector<ClientRun>& in_process,
                              const std::vector<ClientRun>& cli) {
  const ClientRun ours = median_run(in_process);
  const ClientRun theirs = median_run(cli);
  std::printf("%s: command line %.0f rows/s peak %.1f MiB, in-process %.0f rows/s peak %.1f MiB, ratio %.3f\n",
              what.c_str(), rows_per_second(rows, theirs.elapsed), theirs.peak_mib, rows_per_second(rows, ours.elapsed),
              ours.peak_mib, rows_per_second(rows, theirs.elapsed) / rows_per_second(rows, ours.elapsed));
}

}  // namespace pelmar::bench
