/*
 * Decides whether an AI agent's SQL statement or Redis command may run on a connection. A
 * statement gets a class from 0 (read) to 3 (schema), which is held against the highest class its
 * connection's level admits, once the read-only flag has been applied. check_mcp_statement_once
 * analyses the text and stores the verdict as if writes were confirmed; mcp_statement_verdict then
 * adds the caller's allow_writes, so one analysis can serve both answers. Redis commands skip the
 * classes and go through the console guard, under the same level and production rules.
 */
#include "mcp/mcp_access.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "gate/readonly/read_only_guard.hpp"
#include "redis_guard/console_guard.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_class.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Indexed by class number, so the order must match class_number.
constexpr std::array<std::string_view, 4> kClassNames = {"read", "write (INSERT/UPDATE)", "delete", "schema/DDL"};

int class_number(StatementClass value) {
  switch (value) {
    case StatementClass::read: return 0;
    case StatementClass::write: return 1;
    case StatementClass::delete_: return 2;
    case StatementClass::ddl:
    // Transaction control ranks with schema changes and so needs the full level.
    case StatementClass::tx: return 3;
  }
  // A value outside the enum gets the strictest class.
  return 3;
}

// The highest class the level admits.
int admitted_class(McpAccess level) {
  switch (level) {
    // Below every class number, so not even a read is admitted.
    case McpAccess::off: return -1;
    case McpAccess::read: return 0;
    case McpAccess::write: return 1;
    case McpAccess::remove: return 2;
    case McpAccess::full: return 3;
  }
  return -1;
}

bool stored_above_read(const ConnectionConfig& config) {
  return config.mcp_access == McpAccess::write || config.mcp_access == McpAccess::remove ||
         config.mcp_access == McpAccess::full;
}

AppError off_error(const ConnectionConfig& config) {
  return AppError::query(fmt::format("'{}' is not available to AI agents (MCP access: off).", config.name));
}

AppError level_error(const ConnectionConfig& config, McpAccess level, int needed, std::string_view reason) {
  // Added only when the flag really lowered the level: a connection stored as full but flagged
  // read-only shows 'read', which would puzzle a user who had set full.
  const std::string_view read_only_note =
      config.read_only && stored_above_read(config)
          ? " (the connection is flagged read-only in Pelmar, which overrides its MCP level)"
          : "";
  return AppError::query(fmt::format(
      "'{}' allows MCP access level '{}' — this statement needs '{}'{}.{} Change it under Settings → AI agents (MCP) "
      "in Pelmar if intended.",
      config.name, mcp_access_name(level), kClassNames[static_cast<std::size_t>(needed)], read_only_note, reason));
}

AppError production_error(const ConnectionConfig& config) {
  return AppError::query(
      fmt::format("'{}' is a production connection: AI agents can only read it. The user can allow agent writes on "
                  "it in Pelmar (connection settings → AI agents → “Allow writes on this production connection”).",
                  config.name));
}

}  // namespace

McpAccess effective_mcp_access(const ConnectionConfig& config) {
  // Lowers a level above read and never raises one: off stays off.
  if (config.read_only && stored_above_read(config)) return McpAccess::read;
  return config.mcp_access;
}

std::string_view mcp_access_name(McpAccess access) {
  switch (access) {
    case McpAccess::off: return "off";
    case McpAccess::read: return "read";
    case McpAccess::write: return "write";
    case McpAccess::remove: return "delete";
    case McpAccess::full: return "full";
  }
  return "off";
}

bool mcp_writes_allowed(const ConnectionConfig& config) {
  // Class 1 is the lowest that changes data, so the write level and those above it pass.
  return admitted_class(effective_mcp_access(config)) >= 1 &&
         (!config.is_production || config.mcp_allow_production_writes);
}

McpStatementCheck check_mcp_statement_once(const ConnectionConfig& config, std::string_view sql) {
  McpStatementCheck check;
  // One analysis serves the class, the refused constructs, the switch to
  // read-write and the transaction control.
  check.analysis = std::make_shared<const StatementAnalysis>(analyse_statement(sql, config.engine));
  const StatementAnalysis& analysis = *check.analysis;
  int needed = class_number(analysis.code.statement_class);
  const McpAccess level = effective_mcp_access(config);
  if (level == McpAccess::off) {
    check.with_writes = fail(off_error(config));
    return check;
  }
  // Either finding overrides the statement's own class: a SELECT that calls a refused function
  // needs class 3, and the reason tells why.
  if (auto construct = refused_constructs(analysis)) {
    check.reason = fmt::format(
        " It calls “{}”, which has effects outside a read (the name counts even inside a string or "
        "comment).",
        *construct);
  } else if (auto escape = read_only_escape(analysis)) {
    check.reason = fmt::format(" It would switch the session to read-write (“{}”).", *escape);
  }
  if (!check.reason.empty()) {
    needed = 3;
    if (level != McpAccess::full) {
      check.with_writes = fail(level_error(config, level, needed, check.reason));
      return check;
    }
  } else {
    // An UPDATE is class 1 and the read level admits 0, so it is refused here; at the write level
    // it goes on.
    if (needed > admitted_class(level)) {
      check.with_writes = fail(level_error(config, level, needed, ""));
      return check;
    }
    // Reads leave before the production check, which is why a production connection can still be
    // read.
    if (needed == 0) {
      if (auto word = analysis.code.transaction_keyword) {
        check.with_writes = fail(AppError::query(
            fmt::format("reads run in their own read-only transaction, which is rolled back when the call ends, so "
                        "transaction control (“{}”) isn't available — send the SELECT on its own.",
                        *word)));
      }
      return check;
    }
  }
  // Reached only by statements that need class 1 or more; even the full level doesn't open a
  // production connection by itself.
  if (config.is_production && !config.mcp_allow_production_writes) {
    check.with_writes = fail(production_error(config));
    return check;
  }
  check.with_writes = needed;
  return check;
}

Result<int> mcp_statement_verdict(const McpStatementCheck& check, bool allow_writes) {
  // Refusals and reads pass through unchanged, so allow_writes confirms a permitted change but
  // can't lift a refusal.
  if (!check.with_writes || *check.with_writes == 0 || allow_writes) return check.with_writes;
  return fail(AppError::query(fmt::format(
      "this statement changes data or the server.{} Re-run with allow_writes: true if the user has confirmed the "
      "change.",
      check.reason)));
}

Result<int> check_mcp_statement(const ConnectionConfig& config, std::string_view sql, bool allow_writes) {
  return mcp_statement_verdict(check_mcp_statement_once(config, sql), allow_writes);
}

Result<bool> check_redis_command_access(const ConnectionConfig& config, const std::vector<std::string>& arguments,
                                        bool allow_writes) {
  if (config.engine != Engine::redis) return fail(AppError::query("redis_command needs a Redis connection."));
  const McpAccess level = effective_mcp_access(config);
  if (level == McpAccess::off) return fail(off_error(config));
  const bool production_locked = config.is_production && !config.mcp_allow_production_writes;
  // Off has already returned, so a level other than read admits some kind of write.
  const bool writes_possible = level != McpAccess::read && !production_locked;
  auto checked = check_redis_console_command(arguments, writes_possible);
  if (!checked) {
    std::string text = std::move(checked).error();
    // At the read level the production text would mislead, since allowing production writes alone
    // wouldn't let the command through.
    if (level != McpAccess::read && production_locked) {
      text += " AI agents can't change data on a production connection unless the user allows it for this connection.";
    } else if (level == McpAccess::read) {
      text += " This connection's MCP access level is read (or the connection is read-only).";
    }
    return fail(AppError::query(std::move(text)));
  }
  // False means the command is a read, which needs no confirmation; true below means a confirmed
  // change.
  if (!*checked) return false;
  // Only the write level needs this test: read can't change data, while remove and full include
  // removal.
  if (level == McpAccess::write && is_destructive_redis_command(arguments)) {
    return fail(AppError::query(
        fmt::format("{} removes data, and this connection's MCP access level is write: removing data needs the delete "
                    "level.",
                    ascii_uppered(arguments.empty() ? std::string_view() : std::string_view(arguments.front())))));
  }
  // Asked last, so an agent isn't told to confirm a command that its level would refuse anyway.
  if (allow_writes) return true;
  return fail(AppError::query(
      "this command changes data. Re-run with allow_writes: true if the user has confirmed the change."));
}

}  // namespace pelmar
