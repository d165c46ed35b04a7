/*
 * Turns one schema change into the SQL text of one engine. render_ddl visits the operation with a
 * Renderer, which picks the statement form and quotes names in the engine's style. Column
 * definitions, whether for a new table, an added column or a MySQL restatement, go through
 * render_column_def, and SQL Server comments through render_comment_ddl. Types, defaults, extra
 * text and index conditions are copied in as written, and nothing here asks whether the engine
 * supports the operation, so check_ddl_op_text and check_ddl_op_support have to judge it
 * separately.
 */
#include <type_traits>

#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "ddl/guard/guard.hpp"
#include "ddl/quoted_list.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/quoting.hpp"
#include "sql_text/sql_literals.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

QuoteIdent quoting(SqlEngine engine) { return dialect_for(engine).quote_ident; }

// The trimmed text, or none when absent or blank.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim_unicode_white_space(*text));
}

// A name inside a string argument of sp_rename: as given, quotes doubled.
std::string sp_rename_text(std::string_view name) {
  const std::string literal = standard_string_literal(name);
  // Drops the outer quotes, since the caller writes its own around the whole argument: it's
  // becomes 'it''s' and then it''s.
  return literal.substr(1, literal.size() - 2);
}

std::string comment_text(const std::optional<std::string>& comment, CommentForm form, SqlEngine engine) {
  return comment_literal(comment, form, dialect_for(engine).literal);
}

// The object word for COMMENT ON. A partitioned table is addressed as a plain TABLE.
std::string kind_word(TableKind kind) {
  switch (kind) {
    case TableKind::view: return "VIEW";
    case TableKind::materializedView: return "MATERIALIZED VIEW";
    case TableKind::foreignTable: return "FOREIGN TABLE";
    case TableKind::table:
    case TableKind::partitionedTable: break;
  }
  return "TABLE";
}

// One call operator per operation, so std::visit fails to compile when a variant is added without
// its rendering. It holds just the engine and its quoting function, and rendering changes neither.
class Renderer {
 public:
  explicit Renderer(SqlEngine engine) : engine_(engine), quote_(quoting(engine)) {}

  std::string operator()(const DdlOp::CreateTable& op) const {
    std::string items;
    std::vector<std::string> keys;
    for (const ColumnDef& column : op.columns) {
      if (!items.empty()) items += ", ";
      items += column_def(column);
      if (column.is_pk) keys.push_back(column.name);
    }
    // The key is one clause after the columns, in column order, because a key of two columns can't
    // be written on each of them. With key columns a and b on PostgreSQL it reads PRIMARY KEY
    // ("a", "b").
    if (!keys.empty()) items += (items.empty() ? "" : ", ") + ("PRIMARY KEY (" + quoted_list(keys, quote_) + ")");
    return "CREATE TABLE " + quote_(op.name) + " (" + items + ")";
  }

  std::string operator()(const DdlOp::AddColumn& op) const {
    // SQL Server's ADD takes no COLUMN keyword.
    const char* add = engine_ == SqlEngine::mssql ? " ADD " : " ADD COLUMN ";
    return "ALTER TABLE " + table(op.table) + add + column_def(op.column);
  }

  std::string operator()(const DdlOp::DropColumn& op) const {
    return "ALTER TABLE " + table(op.table) + " DROP COLUMN " + quote_(op.column);
  }

  std::string operator()(const DdlOp::AlterColumn& op) const {
    const std::string prefix = "ALTER TABLE " + table(op.table);
    switch (engine_) {
      case SqlEngine::mysql:
        // MODIFY COLUMN replaces the whole definition, so a default, extra text or comment missing
        // from the operation is lost from the column.
        return prefix + " MODIFY COLUMN " +
               render_column_def(op.column, op.data_type, op.nullable, op.default_value, op.extra, op.comment, engine_);
      case SqlEngine::postgres: {
        const std::string nullability =
            "ALTER COLUMN " + quote_(op.column) + (op.nullable ? " DROP" : " SET") + " NOT NULL";
        // Only outer white space is ignored: " int" equals "int", but "INT" counts as a change.
        // Without a current type the type is always written.
        const bool unchanged =
            op.current_type && trim_unicode_white_space(*op.current_type) == trim_unicode_white_space(op.data_type);
        if (unchanged) return prefix + " " + nullability;
        return prefix + " ALTER COLUMN " + quote_(op.column) + " TYPE " + op.data_type + ", " + nullability;
      }
      case SqlEngine::sqlite:
      case SqlEngine::mssql: break;
    }
    return prefix + " ALTER COLUMN " + quote_(op.column) + " " + op.data_type + (op.nullable ? "" : " NOT NULL");
  }

  std::string operator()(const DdlOp::RenameColumn& op) const {
    if (engine_ == SqlEngine::mssql) {
      return "EXEC sp_rename '" + sp_rename_object_name(op.table) + "." + sp_rename_text(op.column) + "', '" +
             sp_rename_text(op.new_name) + "', 'COLUMN'";
    }
    return "ALTER TABLE " + table(op.table) + " RENAME COLUMN " + quote_(op.column) + " TO " + quote_(op.new_name);
  }

  std::string operator()(const DdlOp::RenameTable& op) const {
    if (engine_ == SqlEngine::mssql) {
      return "EXEC sp_rename '" + sp_rename_object_name(op.table) + "', '" + sp_rename_text(op.new_name) + "'";
    }
    return "ALTER TABLE " + table(op.table) + " RENAME TO " + quote_(op.new_name);
  }

  std::string operator()(const DdlOp::AddIndex& op) const {
    std::string text = std::string("CREATE ") + (op.unique ? "UNIQUE " : "") + "INDEX " + quote_(op.name) + " ON " +
                       table(op.table) + " (" + quoted_list(op.columns, quote_) + ")";
    if (!op.include.empty()) text += " INCLUDE (" + quoted_list(op.include, quote_) + ")";
    if (engine_ == SqlEngine::postgres && op.concurrently) {
      // Only CREATE and perhaps UNIQUE come before it, so the first "INDEX " found is the keyword
      // and not part of a name.
      text.replace(text.find("INDEX "), 6, "INDEX CONCURRENTLY ");
    }
    if (const auto method = present(op.method); engine_ == SqlEngine::postgres && method) {
      const std::string on = " ON " + table(op.table) + " ";
      // The search text ends in a space, so the method lands right before the column list: ON "t"
      // USING gin ("a").
      text.insert(text.find(on) + on.size(), "USING " + *method + " ");
    }
    // The optional parts are appended in the order the grammar wants: INCLUDE, then WHERE, then
    // the build options.
    if (const auto where = present(op.where)) text += " WHERE (" + *where + ")";
    if (op.online && engine_ == SqlEngine::mssql) text += " WITH (ONLINE = ON)";
    if (op.online && engine_ == SqlEngine::mysql) text += " ALGORITHM=INPLACE LOCK=NONE";
    return text;
  }

  std::string operator()(const DdlOp::DropIndex& op) const {
    // MySQL and SQL Server find an index through its table. The other two look it up by its own
    // name, qualified with the table's schema when there is one.
    if (engine_ == SqlEngine::mysql || engine_ == SqlEngine::mssql) {
      return "DROP INDEX " + quote_(op.name) + " ON " + table(op.table);
    }
    const std::string schema = op.table.schema ? quote_ident_double(*op.table.schema) + "." : "";
    return "DROP INDEX " + schema + quote_ident_double(op.name);
  }

  std::string operator()(const DdlOp::DropTable& op) const { return "DROP TABLE " + table(op.table); }

  std::string operator()(const DdlOp::TruncateTable& op) const {
    // SQLite has no TRUNCATE statement, so the rows go through a DELETE without a condition.
    if (engine_ == SqlEngine::sqlite) return "DELETE FROM " + table(op.table);
    return "TRUNCATE TABLE " + table(op.table);
  }

  std::string operator()(const DdlOp::SetTableComment& op) const {
    switch (engine_) {
      case SqlEngine::mysql:
        return "ALTER TABLE " + table(op.table) +
               " COMMENT = " + comment_text(op.comment, CommentForm::mysqlTableOption, engine_);
      case SqlEngine::mssql: return render_comment_ddl(op.table, std::nullopt, op.comment);
      case SqlEngine::postgres:
      case SqlEngine::sqlite: break;
    }
    return "COMMENT ON " + kind_word(op.table.kind) + " " + table(op.table) + " IS " +
           comment_text(op.comment, CommentForm::commentOn, engine_);
  }

  std::string operator()(const DdlOp::SetColumnComment& op) const {
    switch (engine_) {
      case SqlEngine::mysql:
        // Restates the column around its new comment. The tests expect check_ddl_op_support to
        // refuse this on MySQL when the current definition is unknown, because a blank type and a
        // guessed nullability would not describe the real column.
        return "ALTER TABLE " + table(op.table) + " MODIFY COLUMN " +
               render_column_def(op.column, op.data_type.value_or(""), op.nullable.value_or(true), op.default_value,
                                 op.extra, op.comment, engine_);
      case SqlEngine::mssql: return render_comment_ddl(op.table, op.column, op.comment);
      case SqlEngine::postgres:
      case SqlEngine::sqlite: break;
    }
    return "COMMENT ON COLUMN " + table(op.table) + "." + quote_(op.column) + " IS " +
           comment_text(op.comment, CommentForm::commentOn, engine_);
  }

  std::string operator()(const DdlOp::AddConstraint& op) const {
    auto clause = render_added_constraint(op.constraint, engine_);
    // A constraint that can't be written yields a review comment holding the reason, so a caller
    // can't take any returned text for a runnable statement.
    if (!clause) return manual_review_comment("constraint on " + op.table.name, clause.error());
    return "ALTER TABLE " + table(op.table) + " ADD " + *clause;
  }

  std::string operator()(const DdlOp::DropConstraint& op) const {
    auto statement = drop_constraint_statement(op.table, op.name, op.kind, engine_);
    if (!statement) return manual_review_comment("constraint " + op.name, statement.error());
    // The other statements are built without a closing semicolon, so this one loses its own to
    // match.
    std::string text = std::move(*statement);
    while (text.ends_with(';')) text.pop_back();
    return text;
  }

 private:
  std::string table(const TableInfo& info) const { return qualify_name(info, quote_); }

  std::string column_def(const ColumnDef& column) const {
    return render_column_def(column.name, column.data_type, column.nullable, column.default_value, column.extra,
                             column.comment, engine_);
  }

  SqlEngine engine_;
  QuoteIdent quote_;
};

std::string mssql_literal(std::string_view name) { return quote_string_literal(name, SqlEngine::mssql); }

}  // namespace

std::string render_ddl(const DdlOp& op, SqlEngine engine) { return std::visit(Renderer(engine), op.value); }

// Writes name, type, nullability, default, extra text and comment in that order. Blank default or
// extra text counts as absent, and a blank type leaves just the name. On MySQL a required int with
// default 1 gives `n` int NOT NULL DEFAULT 1.
std::string render_column_def(std::string_view name, std::string_view data_type, bool nullable,
                              const std::optional<std::string>& default_value, const std::optional<std::string>& extra,
                              const std::optional<std::string>& comment, SqlEngine engine) {
  const std::string quoted = quoting(engine)(name);
  const std::optional<std::string> fallback = present(default_value);
  const std::optional<std::string> attributes = present(extra);
  const bool generated = attributes && is_generated_column_text(*attributes);
  std::string not_null = nullable ? "" : " NOT NULL";
  // Under MariaDB's explicit_defaults_for_timestamp = OFF (MySQL 5.7's
  // default too) a bare TIMESTAMP is NOT NULL with the current time as its
  // default and on every update: a nullable one says so.
  if (engine == SqlEngine::mysql && nullable && !generated && ascii_lowered(data_type).starts_with("timestamp")) {
    // With a default given, just NULL is written, because the DEFAULT clause is added further down
    // and a second one would be a syntax error.
    not_null = fallback ? " NULL" : " NULL DEFAULT NULL";
  }
  const std::string typed = is_blank(data_type) ? quoted : quoted + " " + std::string(data_type);
  std::string text;
  if (engine == SqlEngine::mssql && generated) {
    // A computed column has no type, default or comment of its own.
    text = quoted + " " + *attributes;
    // SQL Server takes NOT NULL on a computed column only when it is PERSISTED. Upper-casing the
    // text first finds the word in any case.
    if (!nullable && ascii_uppered(*attributes).find("PERSISTED") != std::string::npos) text += " NOT NULL";
    return text;
  }
  if (generated) {
    // A generated column can't have a default, so any given one is dropped, and its nullability
    // follows the expression.
    text = typed + " " + *attributes + not_null;
  } else {
    text = typed + not_null;
    if (fallback) {
      // Adds parentheses only where they are missing: both 0 and (0) end up as DEFAULT (0).
      const bool wrap = engine == SqlEngine::mssql && !is_fully_parenthesized(*fallback);
      text += wrap ? " DEFAULT (" + *fallback + ")" : " DEFAULT " + *fallback;
    }
    if (attributes) text += " " + *attributes;
  }
  // Only MySQL keeps the comment inside the column definition. The other engines need a separate
  // statement, so the comment is left out of theirs.
  if (engine == SqlEngine::mysql && comment && !comment->empty()) {
    text += " COMMENT " + quote_string_literal(*comment, engine);
  }
  return text;
}

// SQL Server keeps comments as the extended property MS_Description. The batch adds or updates it
// when there is a comment and drops it when the comment is none or blank.
std::string render_comment_ddl(const TableInfo& table, const std::optional<std::string>& column,
                               const std::optional<std::string>& comment) {
  // The procedures need a schema name, so a missing or empty one becomes dbo.
  const std::string schema = table.schema && !table.schema->empty() ? *table.schema : "dbo";
  // The bracketed name is itself put into a string literal, because OBJECT_ID takes text: schema
  // dbo and table t give [dbo].[t] inside the quotes.
  const std::string object =
      mssql_literal(qualify_name(TableInfo{schema, table.name, table.kind}, &quote_ident_brackets));
  const bool view = table.kind == TableKind::view || table.kind == TableKind::materializedView;
  std::string target = "@level0type = N'SCHEMA', @level0name = " + mssql_literal(schema) + ", @level1type = N'" +
                       (view ? "VIEW" : "TABLE") + "', @level1name = " + mssql_literal(table.name);
  // Minor id 0 is the table or view itself. For a column it is the column's id, looked up when the
  // batch runs.
  std::string minor = "0";
  if (column) {
    target += ", @level2type = N'COLUMN', @level2name = " + mssql_literal(*column);
    minor = "COLUMNPROPERTY(OBJECT_ID(" + object + "), " + mssql_literal(*column) + ", 'ColumnId')";
  }
  const std::string exists =
      "IF EXISTS (SELECT 1 FROM sys.extended_properties WHERE class = 1 AND major_id = OBJECT_ID(" + object +
      ") AND minor_id = " + minor + " AND name = N'MS_Description')";
  // Adding a property that exists is an error, and so is updating one that doesn't, so the batch
  // tests first and picks the procedure.
  if (comment && !is_blank(*comment)) {
    const std::string value = mssql_literal(*comment);
    return exists + "\n    EXEC sp_updateextendedproperty @name = N'MS_Description', @value = " + value + ", " +
           target + "\nELSE\n    EXEC sp_addextendedproperty @name = N'MS_Description', @value = " + value + ", " +
           target;
  }
  // The same test guards the drop, so removing a comment that was never set does nothing instead
  // of failing.
  return exists + "\n    EXEC sp_dropextendedproperty @name = N'MS_Description', " + target;
}

// Builds the object part of sp_rename's first argument without the quotes around it, because the
// column rename still appends a dot and the column name.
std::string sp_rename_object_name(const TableInfo& table) {
  if (table.schema) return sp_rename_text(*table.schema) + "." + sp_rename_text(table.name);
  return sp_rename_text(table.name);
}

}  // namespace pelmar
