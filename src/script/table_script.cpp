#include <algorithm>

#include "ddl/ddl.hpp"
#include "ddl/guard/guard.hpp"
#include "records/catalog_details.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "script/manual_review.hpp"
#include "script/table_scripts.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/script_split.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kManualPrefix = "-- manual:";

std::string_view constraint_word(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::primary: return "primary key";
    case ConstraintKind::unique: return "unique constraint";
    case ConstraintKind::check: break;
  }
  return "check constraint";
}

// The table is lost: one comment line stands for it.
std::string table_lost(const TableInfo& table, std::string_view reason, std::string warning,
                       std::vector<std::string>& warnings) {
  warnings.push_back(std::move(warning));
  return manual_review_comment("table " + table.name, reason);
}

const StructConstraint* primary_constraint(const TableStructure& structure) {
  for (const StructConstraint& constraint : structure.constraints) {
    if (constraint.kind == ConstraintKind::primary) return &constraint;
  }
  return nullptr;
}

std::string foreign_key_what(const StructForeignKey& foreign_key, const TableInfo& table) {
  return foreign_key.name.empty() ? "foreign key on " + table.name : "foreign key " + foreign_key.name;
}

// A unique index over exactly the key columns with nothing else set.
bool restates_primary_key(const StructIndex& index, const std::vector<std::string>& key_columns) {
  if (!index.unique || index.columns != key_columns || !index.include.empty() || index.predicate || index.method ||
      index.kind || index.unscriptable) {
    return false;
  }
  return std::all_of(index.members.begin(), index.members.end(), [](const IndexMember& member) {
    return member.column && !member.descending && !member.nulls && !member.prefix;
  });
}

// MySQL: CREATE [UNIQUE |FULLTEXT |SPATIAL ]INDEX q ON T (...) as a key line.
std::optional<std::string> mysql_key_line(const std::string& statement, const std::string& qualified) {
  if (!statement.starts_with("CREATE ")) return std::nullopt;
  const std::string rest = statement.substr(7);
  const std::string marker = " ON " + qualified + " (";
  const std::size_t on = rest.find(marker);
  if (on == std::string::npos) return std::nullopt;
  const std::string head = rest.substr(0, on);
  const std::size_t index = head.find("INDEX ");
  if (index == std::string::npos) return std::nullopt;
  return "  " + head.substr(0, index) + "KEY " + head.substr(index + 6) + " " + rest.substr(on + marker.size() - 1);
}

void add_indexes(const TableInfo& table, const TableStructure& structure, const std::vector<std::string>& key_columns,
                 SqlEngine engine, std::vector<std::string>& body, std::vector<std::string>& following,
                 std::vector<std::string>& warnings) {
  const std::string qualified = qualify_name(table, dialect_for(engine).quote_ident);
  for (const StructIndex& index : structure.indexes) {
    if (restates_primary_key(index, key_columns)) continue;
    auto statement = render_index_ddl(table, index, engine);
    if (!statement) {
      const std::string what = "index " + index.name + " on " + table.name;
      warnings.push_back(what + ": definition needs review (" + statement.error() + ") \u2014 not emitted");
      following.push_back(manual_review_comment(what, statement.error()));
      continue;
    }
    if (engine == SqlEngine::mysql) {
      if (auto line = mysql_key_line(*statement, qualified)) {
        body.push_back(std::move(*line));
        continue;
      }
    }
    following.push_back(*statement + ";");
  }
}

void add_postgres_comments(const TableStructure& structure, const std::string& qualified,
                           std::vector<std::string>& following) {
  if (structure.comment && !structure.comment->empty()) {
    following.push_back("COMMENT ON TABLE " + qualified + " IS " +
                        quote_string_literal(*structure.comment, SqlEngine::postgres) + ";");
  }
  for (const StructColumn& column : structure.columns) {
    if (!column.comment || column.comment->empty()) continue;
    following.push_back("COMMENT ON COLUMN " + qualified + "." + quote_ident_double(column.name) + " IS " +
                        quote_string_literal(*column.comment, SqlEngine::postgres) + ";");
  }
}

}  // namespace

std::optional<std::string> check_single_statement(std::string_view text, SqlEngine engine) {
  if (auto reason = guard_single_statement(text, engine)) return std::string(*reason);
  if (split_sql_statements(text, engine).size() != 1) return std::string("does not split into exactly one statement");
  return std::nullopt;
}

std::string vet_catalog_statement(std::string_view statement, const TableInfo& table, SqlEngine engine,
                                  std::vector<std::string>& warnings) {
  if (trim_unicode_white_space_start(statement).starts_with("--")) return std::string(statement);
  const auto reason = check_single_statement(statement, engine);
  if (!reason) return std::string(statement);
  const std::string what = "statement on " + table.name;
  warnings.push_back(what + ": generated statement needs review (" + *reason + ") \u2014 not emitted");
  return manual_review_comment(what, *reason);
}

std::string script_view_definition(const TableInfo& view, std::string_view definition, SqlEngine engine,
                                   std::vector<std::string>& warnings) {
  const DbObject object{view.schema, view.name, ObjectKind::view, std::nullopt, std::nullopt};
  if (auto reason = check_view_definition(definition, object, engine)) {
    warnings.push_back("view " + view.name + ": definition needs review (unsafe text: " + std::string(*reason) +
                       ") \u2014 emitted commented out");
    return manual_review_text("view " + view.name, *reason, definition);
  }
  std::string_view text = trim_unicode_white_space(definition);
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(trim_unicode_white_space_end(text)) + ";";
}

std::string column_line(const StructColumn& column, SqlEngine engine) {
  return "  " + render_column_def(column.name, column.data_type, column.nullable, column.default_value, column.extra,
                                  column.comment, engine);
}

std::vector<std::string> column_lines(const std::vector<StructColumn>& columns, SqlEngine engine) {
  std::vector<std::string> lines;
  for (const StructColumn& column : columns) lines.push_back(column_line(column, engine));
  return lines;
}

std::string foreign_key_statement(const TableInfo& table, const StructForeignKey& foreign_key, SqlEngine engine,
                                  std::vector<std::string>& warnings) {
  auto clause = render_foreign_key_clause(foreign_key, engine);
  if (clause) {
    const std::string qualified = qualify_name(table, dialect_for(engine).quote_ident);
    return vet_catalog_statement("ALTER TABLE " + qualified + " ADD " + *clause + ";", table, engine, warnings);
  }
  const std::string what = foreign_key_what(foreign_key, table);
  warnings.push_back(what + ": definition needs review (" + clause.error() + ") \u2014 not emitted");
  return manual_review_comment(what, clause.error());
}

std::string script_create_table(const TableInfo& table, const TableStructure& structure,
                                const std::vector<std::string>& key_columns, SqlEngine engine,
                                std::vector<std::string>& warnings) {
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string qualified = qualify_name(table, quote);
  for (const StructColumn& column : structure.columns) {
    if (auto reason = check_column_def(column.name, column.data_type, column.default_value, column.extra, engine)) {
      return table_lost(table, *reason, "table " + table.name + ": " + *reason + " \u2014 table not emitted", warnings);
    }
  }
  const StructConstraint* primary = primary_constraint(structure);
  const bool primary_matches = primary != nullptr && !key_columns.empty() && primary->columns == key_columns;
  if (primary_matches && primary->unscriptable) {
    return table_lost(
        table, *primary->unscriptable,
        "table " + table.name + ": primary key needs review (" + *primary->unscriptable + ") \u2014 table not emitted",
        warnings);
  }
  std::vector<std::string> body = column_lines(structure.columns, engine);
  if (!key_columns.empty()) {
    std::string columns;
    for (const std::string& column : key_columns) columns += (columns.empty() ? "" : ", ") + quote(column);
    const bool named =
        primary_matches && !primary->system_named && engine != SqlEngine::mysql && !primary->name.empty();
    body.push_back(named ? "  CONSTRAINT " + quote(primary->name) + " PRIMARY KEY (" + columns + ")"
                         : "  PRIMARY KEY (" + columns + ")");
  }
  std::vector<std::string> constraint_comments;
  for (const StructConstraint& constraint : structure.constraints) {
    if (constraint.kind == ConstraintKind::primary) continue;
    auto clause = render_constraint_clause(constraint, engine);
    if (clause) {
      body.push_back("  " + *clause);
      continue;
    }
    const std::string word(constraint_word(constraint.kind));
    const std::string what = !constraint.name.empty() && !constraint.system_named
                                 ? word + " " + constraint.name + " on " + table.name
                                 : word + " on " + table.name;
    warnings.push_back(what + ": definition needs review (" + clause.error() + ") \u2014 not emitted");
    constraint_comments.push_back(manual_review_comment(what, clause.error()));
  }
  if (engine == SqlEngine::sqlite) {
    for (const StructForeignKey& foreign_key : structure.foreign_keys) {
      auto clause = render_foreign_key_clause(foreign_key, engine);
      if (clause) {
        body.push_back("  " + *clause);
        continue;
      }
      return table_lost(table, clause.error(),
                        foreign_key_what(foreign_key, table) + ": definition needs review (" + clause.error() +
                            ") \u2014 table not emitted",
                        warnings);
    }
  }
  std::vector<std::string> following;
  add_indexes(table, structure, key_columns, engine, body, following, warnings);
  std::string statement = "CREATE TABLE " + qualified + " (\n" + join_texts(body, ",\n") + "\n)";
  if (engine == SqlEngine::mysql && structure.comment && !structure.comment->empty()) {
    statement += " COMMENT=" + quote_string_literal(*structure.comment, SqlEngine::mysql);
  }
  statement += ";";
  if (auto reason = check_single_statement(statement, engine)) {
    return table_lost(
        table, *reason,
        "table " + table.name + ": generated statement needs review (" + *reason + ") \u2014 table not emitted",
        warnings);
  }
  if (engine == SqlEngine::postgres) add_postgres_comments(structure, qualified, following);
  for (const std::string& next : following) statement += "\n" + vet_catalog_statement(next, table, engine, warnings);
  for (const std::string& comment : constraint_comments) statement += "\n" + comment;
  return statement;
}

std::vector<std::string> script_foreign_keys(const TableInfo& table, const TableStructure& structure, SqlEngine engine,
                                             std::vector<std::string>& warnings) {
  std::vector<std::string> statements;
  if (engine == SqlEngine::sqlite) return statements;
  for (const StructForeignKey& foreign_key : structure.foreign_keys) {
    statements.push_back(foreign_key_statement(table, foreign_key, engine, warnings));
  }
  return statements;
}

std::string script_table_ddl(const TableInfo& table, const TableStructure& structure,
                             const std::vector<std::string>& key_columns, SqlEngine engine) {
  std::vector<std::string> warnings;
  std::string script = script_create_table(table, structure, key_columns, engine, warnings);
  if (script.starts_with(kManualPrefix)) return script;
  std::vector<std::string> foreign_key_warnings;
  for (const std::string& statement : script_foreign_keys(table, structure, engine, foreign_key_warnings)) {
    script += "\n" + statement;
  }
  return script;
}

}  // namespace pelmar
