/*
 * Pins down the verdicts and refusal texts of the SQL and Redis access checks. Both checks need
 * just a connection record, the statement or command words, and the allow_writes flag, so no
 * server is opened. A compact Connection is turned into a full ConnectionConfig, passed to the
 * check, and the result is flattened to one string. Admitted and refused calls can then be
 * compared in the same way, and a changed wording fails a test just as a changed decision does.
 */
#include "mcp/mcp_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

// The cases fill this by position, so the field order is part of every case: {full, false, true}
// is a full-access production connection that is not read-only. Swapping two of the bools would
// still compile and would silently change what the cases test.
struct Connection {
  McpAccess access = McpAccess::read;
  bool read_only = false;
  bool production = false;
  bool production_writes = false;
  // Last, so that only the cases that need another engine have to spell out the flags before it.
  Engine engine = Engine::postgres;
};

// The name Shop is quoted in the expected refusals, so changing it here breaks those texts.
ConnectionConfig config_of(const Connection& connection) {
  ConnectionConfig config;
  config.id = "c1";
  config.name = "Shop";
  config.engine = connection.engine;
  config.mcp_access = connection.access;
  config.read_only = connection.read_only;
  config.is_production = connection.production;
  config.mcp_allow_production_writes = connection.production_writes;
  return config;
}

// The class as a number, or the refusal's text.
std::string outcome(const Result<int>& checked) { return checked ? std::to_string(*checked) : checked.error().message; }

// Starts with a space because it follows the full stop of a refusal about the level; the
// production and allow_writes refusals end without it. It is a string_view, so the cases wrap it
// in std::string before joining it with +.
constexpr std::string_view kLevelTail = " Change it under Settings → AI agents (MCP) in Pelmar if intended.";

// The class numbers 0 to 3 rise with the level needed: DELETE is 2, so a connection at write (1)
// refuses it even with allow_writes, while one at delete admits it.
TEST(McpStatementCheck, LevelsReadOnlyProductionAndAllowWrites) {
  using enum McpAccess;
  // Expected only where the flag really lowers the level. The {full, true} case carries the note,
  // while {read, true} does not, because its level was read already.
  const std::string read_only_note = " (the connection is flagged read-only in Pelmar, which overrides its MCP level)";
  const std::string production =
      "'Shop' is a production connection: AI agents can only read it. The user can allow agent writes on it in "
      "Pelmar (connection settings → AI agents → “Allow writes on this production connection”).";
  // The form without a reason. When the check has one, it stands between these two sentences,
  // which is why the load_extension case spells out its whole text.
  const std::string needs_allow =
      "this statement changes data or the server. Re-run with allow_writes: true if the user has confirmed the "
      "change.";
  struct Case {
    Connection connection;
    std::string_view sql;
    bool allow_writes;
    std::string expected;
  };
  // An expected value that is a single digit means admitted with that class; anything else is the
  // complete refusal. The load_extension cases show a SELECT rising to class 3: refused at delete,
  // refused at full without allow_writes, and admitted at full with it.
  const Case cases[] = {
      {{read}, "SELECT 1", false, "0"},
      {{read, false, true}, "SELECT 1", true, "0"},
      {{off}, "SELECT 1", true, "'Shop' is not available to AI agents (MCP access: off)."},
      {{read},
       "BEGIN; SELECT 1",
       false,
       "reads run in their own read-only transaction, which is rolled back when the call ends, so transaction "
       "control (“begin”) isn't available — send the SELECT on its own."},
      {{read},
       "INSERT INTO t VALUES (1)",
       true,
       "'Shop' allows MCP access level 'read' — this statement needs 'write (INSERT/UPDATE)'." +
           std::string(kLevelTail)},
      {{write},
       "DELETE FROM t",
       true,
       "'Shop' allows MCP access level 'write' — this statement needs 'delete'." + std::string(kLevelTail)},
      {{full, true},
       "UPDATE t SET a = 1",
       true,
       "'Shop' allows MCP access level 'read' — this statement needs 'write (INSERT/UPDATE)'" + read_only_note + "." +
           std::string(kLevelTail)},
      {{read, true},
       "UPDATE t SET a = 1",
       true,
       "'Shop' allows MCP access level 'read' — this statement needs 'write (INSERT/UPDATE)'." +
           std::string(kLevelTail)},
      // A write hidden in a CTE is still a write.
      {{read},
       "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x",
       true,
       "'Shop' allows MCP access level 'read' — this statement needs 'delete'." + std::string(kLevelTail)},
      {{remove, false, false, false, Engine::sqlite},
       "SELECT load_extension('x')",
       true,
       "'Shop' allows MCP access level 'delete' — this statement needs 'schema/DDL'. It calls “load_extension”, which "
       "has effects outside a read (the name counts even inside a string or comment)." +
           std::string(kLevelTail)},
      {{full, false, false, false, Engine::sqlite},
       "SELECT load_extension('x')",
       false,
       "this statement changes data or the server. It calls “load_extension”, which has effects outside a read (the "
       "name counts even inside a string or comment). Re-run with allow_writes: true if the user has confirmed the "
       "change."},
      {{full, false, false, false, Engine::sqlite}, "SELECT load_extension('x')", true, "3"},
      {{read},
       "SET default_transaction_read_only = off",
       true,
       "'Shop' allows MCP access level 'read' — this statement needs 'schema/DDL'. It would switch the session to "
       "read-write (“default_transaction_read_only”)." +
           std::string(kLevelTail)},
      {{full, false, true}, "INSERT INTO t VALUES (1)", true, production},
      {{full, false, true, true}, "INSERT INTO t VALUES (1)", true, "1"},
      {{write}, "INSERT INTO t VALUES (1)", false, needs_allow},
      {{write}, "INSERT INTO t VALUES (1)", true, "1"},
      {{remove}, "DELETE FROM t", true, "2"},
      {{full}, "DROP TABLE t", true, "3"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure. The SQL is printed to find the failing
  // row, but the same INSERT is used with several connections, so the expected text is needed to
  // tell those apart.
  for (const Case& test : cases) {
    EXPECT_EQ(outcome(check_mcp_statement(config_of(test.connection), test.sql, test.allow_writes)), test.expected)
        << test.sql;
  }
}

// Two booleans are at play: whether the check admitted the command, and the admitted value, which
// is true when data changes. Testing only the first would report an admitted GET as a change.
std::string redis_outcome(const Connection& connection, std::vector<std::string> words, bool allow_writes) {
  auto checked = check_redis_command_access(config_of(connection), words, allow_writes);
  if (!checked) return checked.error().message;
  return *checked ? "changes" : "reads";
}

TEST(McpRedisCheck, LevelsProductionAndAllowWrites) {
  using enum McpAccess;
  constexpr Engine kRedis = Engine::redis;
  // The connection is both off and not Redis, and the engine refusal is the one expected, so this
  // fixes the order of those two checks.
  EXPECT_EQ(redis_outcome({off, false, false, false, Engine::postgres}, {"GET", "k"}, true),
            "redis_command needs a Redis connection.");
  EXPECT_EQ(redis_outcome({off, false, false, false, kRedis}, {"GET", "k"}, true),
            "'Shop' is not available to AI agents (MCP access: off).");
  EXPECT_EQ(redis_outcome({read, false, false, false, kRedis}, {"GET", "k"}, false), "reads");
  // Only the closing sentence is compared, so the wording before it may change without breaking
  // this test.
  EXPECT_TRUE(redis_outcome({read, false, false, false, kRedis}, {"SET", "k", "v"}, true)
                  .ends_with(" This connection's MCP access level is read (or the connection is read-only)."));
  // The level is high enough and allow_writes is given, so the production switch alone causes this
  // refusal.
  EXPECT_TRUE(redis_outcome({write, false, true, false, kRedis}, {"SET", "k", "v"}, true)
                  .ends_with(" AI agents can't change data on a production connection unless the user allows it for "
                             "this connection."));
  // The command is sent in lower case and the refusal names it as DEL, so matching must ignore
  // case. The next check sends the same words one level up and is admitted.
  EXPECT_EQ(redis_outcome({write, false, false, false, kRedis}, {"del", "k"}, true),
            "DEL removes data, and this connection's MCP access level is write: removing data needs the delete level.");
  EXPECT_EQ(redis_outcome({remove, false, false, false, kRedis}, {"del", "k"}, true), "changes");
  // Even full access does not stand in for allow_writes on the call itself.
  EXPECT_EQ(redis_outcome({full, false, false, false, kRedis}, {"HSET", "h", "f", "v"}, false),
            "this command changes data. Re-run with allow_writes: true if the user has confirmed the change.");
  // A read-only connection stored at full counts as read.
  EXPECT_TRUE(redis_outcome({full, true, false, false, kRedis}, {"SET", "k", "v"}, true)
                  .ends_with(" This connection's MCP access level is read (or the connection is read-only)."));
}

}  // namespace
}  // namespace pelmar
