// Test helpers of this folder: the commands fixture of the query commands
// with an app that also has the server-operations commands and the
// measured plans behind the explain command.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/explain_command.hpp"
#include "commands/test_support.hpp"
#include "ops/explain_analyze.hpp"
#include "ops/measure_plan.hpp"
#include "ops/ops_commands.hpp"

namespace pelmar::ops_test {

inline std::vector<CommandSpec> ops_test_commands() {
  std::vector<CommandSpec> table = ops_commands();
  for (CommandSpec& spec : query_commands()) table.push_back(std::move(spec));
  return table;
}

class OpsFixture : public commands_test::CommandsFixture {
 protected:
  OpsFixture() {
    StateRegistry& states = ops.states();
    states.manage(store);
    states.manage(registry);
    states.manage(sessions);
    states.manage(running);
    states.manage<AuditLog>(audit);
    states.manage(measured_explain_state(ops.app()));
  }

  Reply call_ops(std::string_view name, const nlohmann::json& arguments, std::string_view label = "main") {
    return ops.call(name, arguments.dump(), label);
  }
  nlohmann::json answer_of(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    return nlohmann::json::parse(reply.json, nullptr, false);
  }
  nlohmann::json error_of(const Reply& reply) {
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.json;
    return nlohmann::json::parse(reply.json, nullptr, false);
  }

  TestApp ops{ops_test_commands()};
};

}  // namespace pelmar::ops_test
