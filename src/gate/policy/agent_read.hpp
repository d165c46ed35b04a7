// An agent's read, the one way every path reads for an agent (MCP's query,
// the assistant's reads): one session a call, whose begin asks the
// catalog's snapshot and, where planning runs nothing of the database's
// own, the statement's plan, so that the hidden-column gate and the read
// gate judge inside the read's transaction by the catalog it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"
#include "gate/read_tx/read_only_tx.hpp"

namespace pelmar {

class KeptPolicyCaches;
class SqlDriver;
class TaskRuntime;
struct ConnectionConfig;
struct PolicyCache;
struct RedactionPolicy;
struct StatementAnalysis;

// What one read is made on; it outlives the read.
struct AgentReadOn {
  TaskRuntime& runtime;
  const std::shared_ptr<SqlDriver>& driver;
  KeptPolicyCaches& kept;
  const ConnectionConfig& config;
  const RedactionPolicy& policy;
  TimeLimit limit;
  std::stop_token stop;
  // The analysis of the statement as sent, if the caller made one.
  const StatementAnalysis* analysis = nullptr;
  // The caller's own refusals of the text, asked once the hidden-column gate
  // passed it, so that gate's refusal is the one a text gets first.
  std::function<std::optional<AppError>()> own_checks;
  // Where the engine keeps no fingerprint of its catalog, the cache the
  // caller judges by (a turn's); none: the catalog is read for the call.
  std::shared_ptr<PolicyCache> unversioned;
  // Whether showing names and numbers only masks a failure whole, as a
  // hidden column does; false where the caller redacts its text itself.
  bool numbers_mode_masks = true;
};

struct AgentReadDone {
  nlohmann::json raw;                  // read_result_json_on's form, unmasked
  std::shared_ptr<PolicyCache> cache;  // the catalog the gates judged by
};

// The read of at most `max_rows` rows a result set. Its failures once the
// read was found to hide something come as hidden_read_failure makes them;
// a catalog that can't be read in time refuses and nothing is read.
Result<AgentReadDone> read_for_agent(const AgentReadOn& on, const std::string& sql, std::uint64_t max_rows);

// A failed read's error as the agent gets it on a connection with hidden
// columns: the database's message masked (it could quote values), the
// program's own refusals, stops and time-outs as they are, so that they
// still say what happened.
AppError hidden_read_failure(const AppError& error);

}  // namespace pelmar
