// The client's notes on ENVCHANGE tokens, collected with the server's
// informational messages of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelmar {

enum class MssqlEnvChangeKind : std::uint8_t {
  database,
  packet_size,
  collation,
  transaction_begun,
  transaction_committed,
  transaction_rolled_back,
  transaction_defected,
  routing,
};

struct MssqlEnvChange {
  MssqlEnvChangeKind kind = MssqlEnvChangeKind::database;
  std::string old_value;  // empty when there was none
  std::string new_value;
  std::string routing_host;
  std::uint16_t routing_port = 0;
};

std::string env_change_text(const MssqlEnvChange& change);

}  // namespace pelmar
