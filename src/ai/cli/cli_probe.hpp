// The option probe: what the agent program at a path accepts, learned from
// its help text and one trial run, kept per program file (path and
// modification time) for as long as the cache lives.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "ai/cli/cli_options.hpp"

namespace pelmar {

class CliProbeCache {
 public:
  // Never fails: a program that cannot be run gives no options, and such an
  // answer is not kept, so the next call probes again.
  CliCapabilities probe(const std::filesystem::path& program);

 private:
  std::mutex mutex_;
  std::map<std::string, CliCapabilities, std::less<>> answers_;  // guarded by mutex_
};

}  // namespace pelmar
