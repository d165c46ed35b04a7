/*
 * Builds the SQL clause that adds a constraint and the ALTER TABLE statement that drops one, or
 * returns a message saying why it can't be written. An added constraint is assembled from the
 * inside out: first the body for its kind, including a foreign key's actions, then the optional
 * CONSTRAINT name in front. Names pass through the engine's quoting function, and a check's
 * expression must pass the guard before it becomes part of the text. The support check calls both
 * public functions to get their messages before any statement is generated.
 */
#include <algorithm>
#include <vector>

#include "ddl/ddl.hpp"
#include "ddl/guard/guard.hpp"
#include "ddl/quoted_list.hpp"
#include "records/catalog_details.hpp"
#include "records/column_defs.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The test for an empty list is needed because any_of is false for one. Both {} and {"id", " "}
// count as blank.
bool has_blank(const std::vector<std::string>& names) {
  return names.empty() || std::ranges::any_of(names, [](const std::string& name) { return is_blank(name); });
}

// A missing or blank action yields empty text, so the clause is simply left out. Otherwise the
// result starts with a space, ready to be appended, and holds the spelling returned by
// parse_fk_action, not the text that was given.
Expected<std::string, std::string> action_clause(std::string_view keyword, const std::optional<std::string>& action) {
  if (!action || is_blank(*action)) return std::string();
  auto canonical = parse_fk_action(*action);
  if (!canonical) return Unexpected<std::string>("unknown referential action");
  return " " + std::string(keyword) + " " + *canonical;
}

Expected<std::string, std::string> foreign_key_clause(const ConstraintDef& constraint, QuoteIdent quote) {
  if (has_blank(constraint.columns) || has_blank(constraint.ref_columns)) {
    return Unexpected<std::string>("a foreign key needs its columns and the columns it references");
  }
  // Columns pair up by position, so two columns against one referenced column is refused.
  if (constraint.columns.size() != constraint.ref_columns.size()) {
    return Unexpected<std::string>("a foreign key needs as many referenced columns as columns");
  }
  if (!constraint.ref_table || is_blank(*constraint.ref_table)) {
    return Unexpected<std::string>("a foreign key needs the table it references");
  }
  auto on_delete = action_clause("ON DELETE", constraint.on_delete);
  if (!on_delete) return on_delete;
  auto on_update = action_clause("ON UPDATE", constraint.on_update);
  if (!on_update) return on_update;
  const TableInfo referenced{constraint.ref_schema, *constraint.ref_table, TableKind::table};
  return "FOREIGN KEY (" + quoted_list(constraint.columns, quote) + ") REFERENCES " + qualify_name(referenced, quote) +
         " (" + quoted_list(constraint.ref_columns, quote) + ")" + *on_delete + *on_update;
}

Expected<std::string, std::string> constraint_body(const ConstraintDef& constraint, SqlEngine engine,
                                                   QuoteIdent quote) {
  switch (constraint.kind) {
    case ConstraintDefKind::primary:
    case ConstraintDefKind::unique: {
      if (has_blank(constraint.columns)) return Unexpected<std::string>("choose at least one column");
      const std::string keyword = constraint.kind == ConstraintDefKind::primary ? "PRIMARY KEY" : "UNIQUE";
      return keyword + " (" + quoted_list(constraint.columns, quote) + ")";
    }
    case ConstraintDefKind::check: {
      const std::string expression(trim_unicode_white_space(constraint.expression.value_or("")));
      if (auto reason = check_expression(expression, engine)) {
        return Unexpected<std::string>("check condition: " + std::string(*reason));
      }
      // Parentheses are added only where they are missing: a > 0 becomes CHECK (a > 0), and (a >
      // 0) stays as it is.
      return is_fully_parenthesized(expression) ? "CHECK " + expression : "CHECK (" + expression + ")";
    }
    case ConstraintDefKind::foreign: return foreign_key_clause(constraint, quote);
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return Unexpected<std::string>("choose at least one column");
}

}  // namespace

Expected<std::string, std::string> render_added_constraint(const ConstraintDef& constraint, SqlEngine engine) {
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  auto body = constraint_body(constraint, engine, quote);
  if (!body) return body;
  // MySQL calls each primary key PRIMARY, so a given name is dropped there and the bare body is
  // returned.
  const bool unnamed_key = engine == SqlEngine::mysql && constraint.kind == ConstraintDefKind::primary;
  if (is_blank(constraint.name) || unnamed_key) return body;
  return "CONSTRAINT " + quote(constraint.name) + " " + *body;
}

Expected<std::string, std::string> drop_constraint_statement(const TableInfo& table, std::string_view name,
                                                             ConstraintDefKind kind, SqlEngine engine) {
  if (engine == SqlEngine::sqlite) {
    return Unexpected<std::string>("SQLite can't drop a constraint in place — recreate the table instead");
  }
  const bool mysql_primary = engine == SqlEngine::mysql && kind == ConstraintDefKind::primary;
  // A MySQL primary key is the one constraint that can be dropped without a name, since its
  // statement doesn't mention one.
  if (name.empty() && !mysql_primary) return Unexpected<std::string>("the constraint has no name");
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string prefix = "ALTER TABLE " + qualify_name(table, quote) + " DROP ";
  // PostgreSQL and SQL Server drop each kind with the same words; only MySQL needs the switch
  // below.
  if (engine != SqlEngine::mysql) return prefix + "CONSTRAINT " + quote(name) + ";";
  switch (kind) {
    case ConstraintDefKind::primary: return prefix + "PRIMARY KEY;";
    // In MySQL a unique constraint is an index and is dropped as one.
    case ConstraintDefKind::unique: return prefix + "INDEX " + quote(name) + ";";
    // MariaDB has no DROP CHECK; DROP CONSTRAINT drops a check on MariaDB and MySQL alike.
    case ConstraintDefKind::check: return prefix + "CONSTRAINT " + quote(name) + ";";
    case ConstraintDefKind::foreign: return prefix + "FOREIGN KEY " + quote(name) + ";";
  }
  return prefix + "CONSTRAINT " + quote(name) + ";";
}

}  // namespace pelmar
