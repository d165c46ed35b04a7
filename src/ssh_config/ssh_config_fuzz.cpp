// libFuzzer target: any bytes as the user's SSH client configuration. The
// reader never fails; every alias it lists is one without wildcards, and
// reading the same text again gives the same hosts and notes. A difference
// aborts. Run: ssh_config_fuzz -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh_config/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ssh = pelmar::ssh_config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ssh::Home home = std::filesystem::path("/home/fuzz");
  const pelmar::SshHostsReply reply = ssh::parse_ssh_config(text, home);
  for (const std::string& alias : ssh::collect_host_aliases(ssh::parse_config_blocks(text).blocks)) {
    if (alias.find_first_of("*?!") != std::string::npos) std::abort();
  }
  if (!(ssh::parse_ssh_config(text, home) == reply)) std::abort();
  return 0;
}
