// What reading outside texts for connections hands back to the connection
// form: the candidates of an environment file and the hosts of the user's
// SSH configuration. Written only; the readers serve the tests.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/operation_results.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

struct EnvCandidate {
  std::string source;  // the variable's name, or the name of a variable group
  ParsedConnection connection;

  static constexpr std::string_view kRecordName = "EnvCandidate";
  static constexpr auto record_fields() {
    return std::tuple{record::required("source", &EnvCandidate::source),
                      record::required("connection", &EnvCandidate::connection)};
  }
  bool operator==(const EnvCandidate&) const = default;
};

// The reply of parse_env_file.
struct EnvScan {
  std::vector<EnvCandidate> candidates;
  std::vector<std::string> skipped;  // one reason per refused variable or group

  static constexpr std::string_view kRecordName = "EnvScan";
  static constexpr auto record_fields() {
    return std::tuple{record::required("candidates", &EnvScan::candidates),
                      record::required("skipped", &EnvScan::skipped)};
  }
  bool operator==(const EnvScan&) const = default;
};

// The reply of list_ssh_hosts.
struct SshHostsReply {
  std::vector<SshHostEntry> hosts;
  std::vector<std::string> notes;  // each note at most once, in the order raised

  static constexpr std::string_view kRecordName = "SshHostsReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("hosts", &SshHostsReply::hosts),
                      record::required("notes", &SshHostsReply::notes)};
  }
  bool operator==(const SshHostsReply&) const = default;
};

}  // namespace pelmar
