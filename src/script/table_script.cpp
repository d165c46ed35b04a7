/*
 * Turns catalog records into DDL, judging one text and writing another. The judged structure is
 * checked and rendered, the shown one is rendered position by position beside it, and the shown
 * text is returned once the judged text passes. A failing index, constraint or follow-up statement
 * becomes a manual-review line beside the table, while a failing column, matching primary key,
 * SQLite foreign key or complete CREATE TABLE replaces the whole script with one such line.
 * Callers without a mask pass one object as both. The warnings list is appended to and never
 * cleared.
 */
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

// Must stay the start of what manual_review_comment writes: script_table_ddl_shown tells a lost
// table from a written one by this prefix alone.
constexpr std::string_view kManualPrefix = "-- manual:";

// The check case breaks to the final return, so a value outside the enumerators also gets a word
// instead of running off the end.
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
  // The warning comes ready-made because its wording differs from the comment's: it may name the
  // foreign key or primary key that failed, while the comment names the table.
  warnings.push_back(std::move(warning));
  return manual_review_comment("table " + table.name, reason);
}

// Answers the first primary constraint, or null when there is none. The pointer reaches into the
// structure's own vector, so it holds only while that structure lives unchanged.
const StructConstraint* primary_constraint(const TableStructure& structure) {
  for (const StructConstraint& constraint : structure.constraints) {
    if (constraint.kind == ConstraintKind::primary) return &constraint;
  }
  return nullptr;
}

// Callers pass the shown key, so a masked name stays masked in warnings and comments. An unnamed
// key on table lines reads "foreign key on lines".
std::string foreign_key_what(const StructForeignKey& foreign_key, const TableInfo& table) {
  return foreign_key.name.empty() ? "foreign key on " + table.name : "foreign key " + foreign_key.name;
}

// A unique index over exactly the key columns with nothing else set.
bool restates_primary_key(const StructIndex& index, const std::vector<std::string>& key_columns) {
  // Column order counts, so (b, a) doesn't restate a key on (a, b). A method or kind that is set
  // but empty still keeps the index.
  if (!index.unique || index.columns != key_columns || !index.include.empty() || index.predicate || index.method ||
      index.kind || index.unscriptable) {
    return false;
  }
  // An index without members passes on its column list alone. The column test matters for a table
  // without key columns: a unique index on lower(email) can then have an equally empty column
  // list, and its expression member is what keeps it from being dropped.
  return std::all_of(index.members.begin(), index.members.end(), [](const IndexMember& member) {
    return member.column && !member.descending && !member.nulls && !member.prefix;
  });
}

// MySQL: CREATE [UNIQUE |FULLTEXT |SPATIAL ]INDEX q ON T (...) as a key line.
std::optional<std::string> mysql_key_line(const std::string& statement, const std::string& qualified) {
  // Works on the rendered text. "CREATE FULLTEXT INDEX `ft_body` ON `app`.`notes` (`body`)" loses
  // its first 7 characters, is cut at " ON `app`.`notes` (", and gives "  FULLTEXT KEY `ft_body`
  // (`body`)". A text of another form gives nothing, and the caller keeps the full statement.
  if (!statement.starts_with("CREATE ")) return std::nullopt;
  const std::string rest = statement.substr(7);
  const std::string marker = " ON " + qualified + " (";
  const std::size_t on = rest.find(marker);
  if (on == std::string::npos) return std::nullopt;
  const std::string head = rest.substr(0, on);
  const std::size_t index = head.find("INDEX ");
  if (index == std::string::npos) return std::nullopt;
  // The 6 skips "INDEX ", and the marker's size less 1 keeps its opening parenthesis, which starts
  // the column list.
  return "  " + head.substr(0, index) + "KEY " + head.substr(index + 6) + " " + rest.substr(on + marker.size() - 1);
}

// The lines of a script twice: as the guard judges them, from the
// database's own texts, and as they are written, from the same structure
// after a mask. Both are the same text where nothing is masked.
struct Lines {
  std::vector<std::string> judged;
  std::vector<std::string> shown;

  // Adding both at once keeps the lists equally long, which the pairing by position in
  // create_table_script relies on.
  void push(std::string judged_line, std::string shown_line) {
    judged.push_back(std::move(judged_line));
    shown.push_back(std::move(shown_line));
  }
};

// The mask changes texts and names only, never how many of each a structure has.
bool same_shape(const TableStructure& judged, const TableStructure& shown) {
  // Column names must match as well as counts, because key lines and COMMENT ON COLUMN targets are
  // built from the judged names for both texts. Index, constraint and foreign key names may
  // differ, since a mask can replace them.
  return judged.columns.size() == shown.columns.size() && judged.indexes.size() == shown.indexes.size() &&
         judged.constraints.size() == shown.constraints.size() &&
         judged.foreign_keys.size() == shown.foreign_keys.size() &&
         std::ranges::equal(judged.columns, shown.columns,
                            [](const StructColumn& a, const StructColumn& b) { return a.name == b.name; });
}

// Also the fallback reason when one of the two renderings fails and the other has no error to
// report.
constexpr std::string_view kShapeChanged = "its masked structure doesn't match the table";

// Sorts the indexes into two places: MySQL key lines go into the CREATE TABLE body, everything
// else becomes a statement after it. It must therefore run before the body is joined.
void add_indexes(const TableInfo& table, const TableStructure& structure, const TableStructure& shown,
                 const std::vector<std::string>& key_columns, SqlEngine engine, Lines& body, Lines& following,
                 std::vector<std::string>& warnings) {
  const std::string qualified = qualify_name(table, dialect_for(engine).quote_ident);
  for (std::size_t at = 0; at < structure.indexes.size(); ++at) {
    const StructIndex& index = structure.indexes[at];
    // The PRIMARY KEY line already creates this index, so writing it again would give the table a
    // second, redundant one.
    if (restates_primary_key(index, key_columns)) continue;
    auto statement = render_index_ddl(table, index, engine);
    auto shown_statement = render_index_ddl_shown(table, index, shown.indexes[at], engine);
    if (!statement || !shown_statement) {
      // The error is taken from the shown rendering, which gives the judged reason in masked
      // words. The plain rendering's error could carry the database's own text into the script.
      const std::string reason = shown_statement ? std::string(kShapeChanged) : shown_statement.error();
      const std::string what = "index " + shown.indexes[at].name + " on " + table.name;
      warnings.push_back(what + ": definition needs review (" + reason + ") \u2014 not emitted");
      const std::string comment = manual_review_comment(what, reason);
      // The same comment stands on both sides, because vet_catalog_statement lets a text starting
      // with "--" through and the shown side is then written.
      following.push(comment, comment);
      continue;
    }
    if (engine == SqlEngine::mysql) {
      auto line = mysql_key_line(*statement, qualified);
      auto shown_line = mysql_key_line(*shown_statement, qualified);
      // Both texts must convert. If one doesn't, the pair stays together as CREATE INDEX
      // statements, so the judged and the written script keep the same layout.
      if (line && shown_line) {
        body.push(std::move(*line), std::move(*shown_line));
        continue;
      }
    }
    following.push(*statement + ";", *shown_statement + ";");
  }
}

// The judged comment decides whether a statement is written, and the shown comment supplies its
// text. A comment missing on the shown side is written as an empty literal.
void add_postgres_comments(const TableStructure& structure, const TableStructure& shown, const std::string& qualified,
                           Lines& following) {
  const auto comment_on = [](const std::string& target, const std::optional<std::string>& comment) {
    return "COMMENT ON " + target + " IS " + quote_string_literal(comment.value_or(""), SqlEngine::postgres) + ";";
  };
  if (structure.comment && !structure.comment->empty()) {
    const std::string target = "TABLE " + qualified;
    following.push(comment_on(target, structure.comment), comment_on(target, shown.comment));
  }
  for (std::size_t at = 0; at < structure.columns.size(); ++at) {
    const StructColumn& column = structure.columns[at];
    if (!column.comment || column.comment->empty()) continue;
    // The judged name serves both statements, as same_shape has already required equal column
    // names.
    const std::string target = "COLUMN " + qualified + "." + quote_ident_double(column.name);
    following.push(comment_on(target, column.comment), comment_on(target, shown.columns[at].comment));
  }
}

// The shown statement once the judged one passes the statement checks; its
// manual-review comment else.
std::string vet_shown_statement(std::string_view judged, std::string_view shown, const TableInfo& table,
                                SqlEngine engine, std::vector<std::string>& warnings) {
  const std::string vetted = vet_catalog_statement(judged, table, engine, warnings);
  // Equality is the verdict: vetting returns its input unchanged when it passes and a different
  // text when it fails.
  return vetted == judged ? std::string(shown) : vetted;
}

// The order matters. Shape comes first because later loops index the shown vectors by the judged
// positions, and columns and key come before any rendering. Warnings added for constraints or
// indexes stay in the list even if a later step loses the table.
std::string create_table_script(const TableInfo& table, const TableStructure& structure, const TableStructure& shown,
                                const std::vector<std::string>& key_columns, SqlEngine engine,
                                std::vector<std::string>& warnings) {
  if (!same_shape(structure, shown)) {
    return table_lost(table, kShapeChanged,
                      "table " + table.name + ": " + std::string(kShapeChanged) + " \u2014 table not emitted",
                      warnings);
  }
  const QuoteIdent quote = dialect_for(engine).quote_ident;
  const std::string qualified = qualify_name(table, quote);
  // Only the judged columns are checked, since a mask's marker in a default would be refused. One
  // bad column loses the table, because a CREATE TABLE without it would describe a different
  // table.
  for (const StructColumn& column : structure.columns) {
    if (auto reason = check_column_def(column.name, column.data_type, column.default_value, column.extra, engine)) {
      return table_lost(table, *reason, "table " + table.name + ": " + *reason + " \u2014 table not emitted", warnings);
    }
  }
  const StructConstraint* primary = primary_constraint(structure);
  const StructConstraint* shown_primary = primary_constraint(shown);
  // The key columns decide the PRIMARY KEY line; the constraint lends its name only when its
  // columns agree in order. With key columns (a, b) and a constraint on (b, a), the line is an
  // unnamed PRIMARY KEY (a, b).
  const bool primary_matches = primary != nullptr && !key_columns.empty() && primary->columns == key_columns;
  if (primary_matches && primary->unscriptable) {
    const std::string reason = shown_primary->unscriptable.value_or(std::string(kShapeChanged));
    return table_lost(table, reason,
                      "table " + table.name + ": primary key needs review (" + reason + ") \u2014 table not emitted",
                      warnings);
  }
  Lines body{column_lines(structure.columns, engine), column_lines(shown.columns, engine)};
  if (!key_columns.empty()) {
    std::string columns;
    for (const std::string& column : key_columns) columns += (columns.empty() ? "" : ", ") + quote(column);
    // A system-made name is left out so that the server picks a fresh one, and MySQL ignores a
    // name given to a primary key. The flag is false when primary is null, so the unnamed form
    // never reads through it.
    const bool named =
        primary_matches && !primary->system_named && engine != SqlEngine::mysql && !primary->name.empty();
    const auto key_line = [&](const StructConstraint* key) {
      return named ? "  CONSTRAINT " + quote(key->name) + " PRIMARY KEY (" + columns + ")"
                   : "  PRIMARY KEY (" + columns + ")";
    };
    body.push(key_line(primary), key_line(shown_primary));
  }
  // Held back until after the statement: inside the body, the comma that joins the lines would
  // land behind the "--" and be lost.
  std::vector<std::string> constraint_comments;
  for (std::size_t at = 0; at < structure.constraints.size(); ++at) {
    const StructConstraint& constraint = structure.constraints[at];
    // The primary key has its line already, or has none because there are no key columns.
    if (constraint.kind == ConstraintKind::primary) continue;
    const StructConstraint& shown_constraint = shown.constraints[at];
    auto clause = render_constraint_clause(constraint, engine);
    auto shown_clause = render_constraint_clause_shown(constraint, shown_constraint, engine);
    if (clause && shown_clause) {
      body.push("  " + *clause, "  " + *shown_clause);
      continue;
    }
    const std::string reason = shown_clause ? std::string(kShapeChanged) : shown_clause.error();
    const std::string word(constraint_word(constraint.kind));
    // A system-made name says little to a reader, so such a constraint is described by its kind
    // and table, as is an unnamed one.
    const std::string what = !shown_constraint.name.empty() && !shown_constraint.system_named
                                 ? word + " " + shown_constraint.name + " on " + table.name
                                 : word + " on " + table.name;
    warnings.push_back(what + ": definition needs review (" + reason + ") \u2014 not emitted");
    constraint_comments.push_back(manual_review_comment(what, reason));
  }
  // SQLite can't add a foreign key to an existing table, so the clauses go into the body and one
  // that fails takes the table with it. The other engines get theirs from
  // script_foreign_keys_shown.
  if (engine == SqlEngine::sqlite) {
    for (std::size_t at = 0; at < structure.foreign_keys.size(); ++at) {
      auto clause = render_foreign_key_clause(structure.foreign_keys[at], engine);
      auto shown_clause = render_foreign_key_clause(shown.foreign_keys[at], engine);
      if (clause && shown_clause) {
        body.push("  " + *clause, "  " + *shown_clause);
        continue;
      }
      const std::string reason = clause ? std::string(kShapeChanged) : clause.error();
      return table_lost(table, reason,
                        foreign_key_what(shown.foreign_keys[at], table) + ": definition needs review (" + reason +
                            ") \u2014 table not emitted",
                        warnings);
    }
  }
  Lines following;
  add_indexes(table, structure, shown, key_columns, engine, body, following, warnings);
  // Called once with the judged structure and once with the shown one, so the two statements
  // differ only in their lines and comment. MySQL takes the table comment as an option after the
  // closing parenthesis; PostgreSQL gets separate statements.
  const auto create_statement = [&](const TableStructure& of, const std::vector<std::string>& lines) {
    std::string statement = "CREATE TABLE " + qualified + " (\n" + join_texts(lines, ",\n") + "\n)";
    if (engine == SqlEngine::mysql && of.comment && !of.comment->empty()) {
      statement += " COMMENT=" + quote_string_literal(*of.comment, SqlEngine::mysql);
    }
    return statement + ";";
  };
  // Pieces that pass alone are judged once more as one joined statement, and only in the judged
  // form. This must wait until add_indexes has added its key lines.
  if (auto reason = check_single_statement(create_statement(structure, body.judged), engine)) {
    return table_lost(
        table, *reason,
        "table " + table.name + ": generated statement needs review (" + *reason + ") \u2014 table not emitted",
        warnings);
  }
  std::string statement = create_statement(shown, body.shown);
  if (engine == SqlEngine::postgres) add_postgres_comments(structure, shown, qualified, following);
  // Vetted one by one, so a refused statement turns into a comment while the table and its other
  // statements remain.
  for (std::size_t at = 0; at < following.judged.size(); ++at) {
    statement += "\n" + vet_shown_statement(following.judged[at], following.shown[at], table, engine, warnings);
  }
  for (const std::string& comment : constraint_comments) statement += "\n" + comment;
  return statement;
}

}  // namespace

std::optional<std::string> check_single_statement(std::string_view text, SqlEngine engine) {
  // The guard speaks first, so its more specific reason wins. The split count then refuses a text
  // that gives no statement or more than one.
  if (auto reason = guard_single_statement(text, engine)) return std::string(*reason);
  if (split_sql_statements(text, engine).size() != 1) return std::string("does not split into exactly one statement");
  return std::nullopt;
}

std::string vet_catalog_statement(std::string_view statement, const TableInfo& table, SqlEngine engine,
                                  std::vector<std::string>& warnings) {
  // Manual-review comments arrive here together with real statements and come back as they are,
  // leading blanks included, without a second warning.
  if (trim_unicode_white_space_start(statement).starts_with("--")) return std::string(statement);
  const auto reason = check_single_statement(statement, engine);
  if (!reason) return std::string(statement);
  const std::string what = "statement on " + table.name;
  warnings.push_back(what + ": generated statement needs review (" + *reason + ") \u2014 not emitted");
  return manual_review_comment(what, *reason);
}

std::string script_view_definition(const TableInfo& view, std::string_view definition, SqlEngine engine,
                                   std::vector<std::string>& warnings) {
  return script_view_definition_shown(view, definition, definition, engine, warnings);
}

std::string script_view_definition_shown(const TableInfo& view, std::string_view definition, std::string_view shown,
                                         SqlEngine engine, std::vector<std::string>& warnings) {
  // Gives the check the schema and name to expect, so a definition that creates another view is
  // refused.
  const DbObject object{view.schema, view.name, ObjectKind::view, std::nullopt, std::nullopt};
  if (auto reason = check_view_definition(definition, object, engine)) {
    warnings.push_back("view " + view.name + ": definition needs review (unsafe text: " + std::string(*reason) +
                       ") \u2014 emitted commented out");
    // The text commented out is the shown one, although the judged one failed, so a refusal
    // doesn't reveal what the mask hides.
    return manual_review_text("view " + view.name, *reason, shown);
  }
  // " CREATE VIEW v AS SELECT 1 ;  " is trimmed, loses its semicolon, is trimmed again at the end
  // and gets one semicolon back: "CREATE VIEW v AS SELECT 1;".
  std::string_view text = trim_unicode_white_space(shown);
  while (text.ends_with(';')) text.remove_suffix(1);
  return std::string(trim_unicode_white_space_end(text)) + ";";
}

// Gives no verdict on the column. create_table_script runs check_column_def over the judged
// columns before it comes here.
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
  return foreign_key_statement(table, foreign_key, foreign_key, engine, warnings);
}

std::string foreign_key_statement(const TableInfo& table, const StructForeignKey& foreign_key,
                                  const StructForeignKey& shown, SqlEngine engine, std::vector<std::string>& warnings) {
  // Both clauses must render, even though only the shown one is written. The joined ALTER TABLE is
  // then vetted in its judged form.
  auto clause = render_foreign_key_clause(foreign_key, engine);
  auto shown_clause = render_foreign_key_clause(shown, engine);
  if (clause && shown_clause) {
    const std::string qualified = qualify_name(table, dialect_for(engine).quote_ident);
    return vet_shown_statement("ALTER TABLE " + qualified + " ADD " + *clause + ";",
                               "ALTER TABLE " + qualified + " ADD " + *shown_clause + ";", table, engine, warnings);
  }
  const std::string reason = clause ? std::string(kShapeChanged) : clause.error();
  const std::string what = foreign_key_what(shown, table);
  warnings.push_back(what + ": definition needs review (" + reason + ") \u2014 not emitted");
  return manual_review_comment(what, reason);
}

std::string script_create_table(const TableInfo& table, const TableStructure& structure,
                                const std::vector<std::string>& key_columns, SqlEngine engine,
                                std::vector<std::string>& warnings) {
  return create_table_script(table, structure, structure, key_columns, engine, warnings);
}

std::string script_create_table_shown(const TableInfo& table, const TableStructure& structure,
                                      const TableStructure& shown, const std::vector<std::string>& key_columns,
                                      SqlEngine engine, std::vector<std::string>& warnings) {
  return create_table_script(table, structure, shown, key_columns, engine, warnings);
}

std::vector<std::string> script_foreign_keys(const TableInfo& table, const TableStructure& structure, SqlEngine engine,
                                             std::vector<std::string>& warnings) {
  return script_foreign_keys_shown(table, structure, structure, engine, warnings);
}

std::vector<std::string> script_foreign_keys_shown(const TableInfo& table, const TableStructure& structure,
                                                   const TableStructure& shown, SqlEngine engine,
                                                   std::vector<std::string>& warnings) {
  std::vector<std::string> statements;
  // Returns before the shape check, so a mismatch adds no warning here; on SQLite
  // create_table_script handles it.
  if (engine == SqlEngine::sqlite) return statements;
  // Without equal counts the keys can't be paired, so one comment stands for them all.
  if (structure.foreign_keys.size() != shown.foreign_keys.size()) {
    const std::string what = "foreign keys on " + table.name;
    warnings.push_back(what + ": definition needs review (" + std::string(kShapeChanged) + ") \u2014 not emitted");
    statements.push_back(manual_review_comment(what, kShapeChanged));
    return statements;
  }
  for (std::size_t at = 0; at < structure.foreign_keys.size(); ++at) {
    statements.push_back(
        foreign_key_statement(table, structure.foreign_keys[at], shown.foreign_keys[at], engine, warnings));
  }
  return statements;
}

std::string script_table_ddl_shown(const TableInfo& table, const TableStructure& structure, const TableStructure& shown,
                                   const std::vector<std::string>& key_columns, SqlEngine engine) {
  std::vector<std::string> warnings;
  std::string script = script_create_table_shown(table, structure, shown, key_columns, engine, warnings);
  // A lost table ends the script here, since ALTER TABLE statements would address a table the
  // script doesn't create.
  if (script.starts_with(kManualPrefix)) return script;
  for (const std::string& statement : script_foreign_keys_shown(table, structure, shown, engine, warnings)) {
    script += "\n" + statement;
  }
  return script;
}

std::string script_table_ddl(const TableInfo& table, const TableStructure& structure,
                             const std::vector<std::string>& key_columns, SqlEngine engine) {
  return script_table_ddl_shown(table, structure, structure, key_columns, engine);
}

}  // namespace pelmar
