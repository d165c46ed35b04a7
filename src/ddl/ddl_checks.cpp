/*
 * Decides whether a schema change may become SQL, and produces the statement once it may. Two
 * visitors look at the operation: one judges the shape of free texts without knowing the engine,
 * the other asks what the engine supports and sends types, defaults, attributes and conditions
 * through the guard. The first reports a failed Result, the second an optional message where
 * nullopt means no objection. final_check_ddl runs the support check, renders the statement and
 * guards the whole text; the text check is a separate call. No state is carried from one call to
 * the next.
 */
#include <fmt/format.h>

#include <algorithm>

#include "ddl/ddl.hpp"
#include "ddl/ddl_op.hpp"
#include "ddl/guard/guard.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "records/catalog_details.hpp"
#include "sql_text/sql_literals.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Defaults and extra attributes are limited in bytes, comments in characters. A quoted default of
// 255 two-byte letters takes 512 bytes and fits; one letter more makes 514 and is refused.
constexpr std::size_t kMaxDefaultBytes = 512;
constexpr std::size_t kMaxExtraBytes = 1024;
constexpr std::size_t kMaxCommentChars = 1024;

// A plain search that ignores quotes, so a semicolon is refused even inside a string such as
// 'a;b'.
bool has_comment_markers(std::string_view text) {
  return text.find(';') != std::string_view::npos || text.find("--") != std::string_view::npos ||
         text.find("/*") != std::string_view::npos;
}

// Walks the text outside and inside quoted parts; `plain` decides each
// character outside quotes, `quotes` which characters open a quoted part.
template <class Plain>
bool balanced_text(std::string_view text, std::string_view quotes, bool refuse_backslash_in_quotes, Plain plain) {
  // Holds the character that opened the current quoted part, or 0 outside quotes.
  char32_t quote = 0;
  int depth = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    const char32_t scalar = next.scalar;
    offset += next.length;
    if (quote != 0) {
      // A doubled quote needs no case of its own: in 'it''s' the second quote closes the part and
      // the third opens a new one. Backslashes can be refused because MySQL by default reads \' as
      // a quote that doesn't close the string, which would put this walk out of step with the
      // server.
      if (scalar == quote) {
        quote = 0;
      } else if (is_control_char(scalar) || (refuse_backslash_in_quotes && scalar == U'\\')) {
        return false;
      }
      continue;
    }
    // The range test must come before the cast: U+0127 cut down to one byte is 0x27, an
    // apostrophe, and would seem to open a string.
    if (scalar < 0x80 && quotes.find(static_cast<char>(scalar)) != std::string_view::npos) {
      quote = scalar;
    } else if (scalar == U'(') {
      ++depth;
    } else if (scalar == U')') {
      // Refusing at once when the depth goes below zero catches ")(", whose total would come out
      // even.
      if (--depth < 0) return false;
    } else if (!plain(scalar, depth)) {
      return false;
    }
  }
  // Text that ends inside a quoted part or an open parenthesis is refused, since it would swallow
  // whatever follows it in the statement.
  return quote == 0 && depth == 0;
}

Result<void> query_failure(std::string message) { return fail(AppError::query(std::move(message))); }

std::optional<std::string> column_message(std::string_view name, std::string_view what, GuardReason reason) {
  return fmt::format("column {}: unsafe {} ({}) — needs review", name, what, reason);
}

std::optional<std::string> support_of_index(const DdlOp::AddIndex& op, SqlEngine engine) {
  const auto blank = [](const std::string& name) { return is_blank(name); };
  // A blank name among the INCLUDE columns gets the same message as a missing key column.
  if (op.columns.empty() || std::ranges::any_of(op.columns, blank) || std::ranges::any_of(op.include, blank)) {
    return "an index needs at least one column";
  }
  const bool mysql = engine == SqlEngine::mysql;
  const bool postgres = engine == SqlEngine::postgres;
  if ((mysql || engine == SqlEngine::sqlite) && !op.include.empty()) {
    return "INCLUDE columns need PostgreSQL or SQL Server";
  }
  // A blank method or condition counts as not given, so a method of two spaces passes on MySQL
  // too.
  const bool has_method = op.method && !is_blank(*op.method);
  if (!postgres && has_method) return "an index method can only be chosen on PostgreSQL";
  if (postgres && has_method) {
    const std::string method(trim_unicode_white_space(*op.method));
    // The name is repeated in the message, so its control characters are blanked first.
    if (!is_index_method_name(method)) return "unknown index method “" + blank_control_chars(method) + "”";
  }
  const bool has_where = op.where && !is_blank(*op.where);
  if (mysql && has_where) return "MySQL has no partial indexes";
  if (!mysql && has_where) {
    if (auto reason = check_index_condition(trim_unicode_white_space(*op.where), engine)) {
      return "index condition: " + std::string(*reason);
    }
  }
  // The two build options exclude each other by engine: CONCURRENTLY passes only on PostgreSQL,
  // online only on MySQL and SQL Server.
  if (!postgres && op.concurrently) return "CONCURRENTLY is PostgreSQL only";
  if ((postgres || engine == SqlEngine::sqlite) && op.online) return "an online build is a SQL Server / MySQL option";
  return std::nullopt;
}

constexpr std::string_view kSqliteNoComments = "SQLite has no table or column comments.";
constexpr std::string_view kSqliteNoConstraints =
    "SQLite can't add or drop a constraint in place — recreate the table instead.";

// Visitor over the kinds of operation. It stops at the first problem, so a table with two bad
// columns reports only the earlier one.
class SupportCheck {
 public:
  explicit SupportCheck(SqlEngine engine) : engine_(engine) {}

  std::optional<std::string> operator()(const DdlOp::CreateTable& op) const {
    for (const ColumnDef& column : op.columns) {
      if (auto message = of_column(column)) return message;
    }
    return std::nullopt;
  }
  std::optional<std::string> operator()(const DdlOp::AddColumn& op) const { return of_column(op.column); }
  std::optional<std::string> operator()(const DdlOp::AlterColumn& op) const {
    switch (engine_) {
      case SqlEngine::sqlite:
        return "SQLite cannot change a column's type or nullability in place — recreate the table instead.";
      // MySQL changes a column by restating its whole definition, so the default and the extra
      // attributes are judged along with the type.
      case SqlEngine::mysql: return check_column_def(op.column, op.data_type, op.default_value, op.extra, engine_);
      case SqlEngine::postgres:
      case SqlEngine::mssql: break;
    }
    // On PostgreSQL and SQL Server only the type is judged here; the operation's default and extra
    // attributes are left to the text check.
    return check_column_def(op.column, op.data_type, std::nullopt, std::nullopt, engine_);
  }
  std::optional<std::string> operator()(const DdlOp::AddIndex& op) const { return support_of_index(op, engine_); }
  std::optional<std::string> operator()(const DdlOp::SetTableComment& op) const {
    if (engine_ == SqlEngine::sqlite) return std::string(kSqliteNoComments);
    const bool view = op.table.kind == TableKind::view || op.table.kind == TableKind::materializedView;
    if (engine_ == SqlEngine::mysql && view) return "MySQL views can't have a comment.";
    return std::nullopt;
  }
  std::optional<std::string> operator()(const DdlOp::SetColumnComment& op) const {
    if (engine_ == SqlEngine::sqlite) return std::string(kSqliteNoComments);
    if (engine_ != SqlEngine::mysql) return std::nullopt;
    // MySQL sets a column comment by restating the column, which takes its type and nullability.
    // Without either one the change is refused, because a guess could alter the column.
    if (!op.data_type || !op.nullable) {
      return "column " + op.column + ": its current definition is unknown, so MySQL can't restate it";
    }
    return check_column_def(op.column, *op.data_type, op.default_value, op.extra, engine_);
  }
  std::optional<std::string> operator()(const DdlOp::AddConstraint& op) const {
    if (engine_ == SqlEngine::sqlite) return std::string(kSqliteNoConstraints);
    // The clause is built only to learn whether it can be; its text is thrown away.
    auto clause = render_added_constraint(op.constraint, engine_);
    if (!clause) return "constraint: " + clause.error();
    return std::nullopt;
  }
  std::optional<std::string> operator()(const DdlOp::DropConstraint& op) const {
    if (engine_ == SqlEngine::sqlite) return std::string(kSqliteNoConstraints);
    auto statement = drop_constraint_statement(op.table, op.name, op.kind, engine_);
    if (!statement) return statement.error();
    return std::nullopt;
  }
  // Overload resolution prefers the exact overloads above, so this takes the kinds that have none
  // and lets them pass. A new kind of operation lands here without a compile error until it gets
  // its own overload.
  template <class Other>
  std::optional<std::string> operator()(const Other&) const {
    return std::nullopt;
  }

 private:
  std::optional<std::string> of_column(const ColumnDef& column) const {
    return check_column_def(column.name, column.data_type, column.default_value, column.extra, engine_);
  }

  SqlEngine engine_;
};

// Covers only column texts and comments. Index conditions and constraints fall through to the
// template and are examined by SupportCheck.
struct TextCheck {
  Result<void> operator()(const DdlOp::CreateTable& op) const {
    for (const ColumnDef& column : op.columns) {
      if (auto checked = check_column_texts(column.data_type, column.default_value, column.extra); !checked) {
        return checked;
      }
    }
    return {};
  }
  Result<void> operator()(const DdlOp::AddColumn& op) const {
    return check_column_texts(op.column.data_type, op.column.default_value, op.column.extra);
  }
  Result<void> operator()(const DdlOp::AlterColumn& op) const {
    return check_column_texts(op.data_type, op.default_value, op.extra);
  }
  Result<void> operator()(const DdlOp::SetTableComment& op) const { return check_comment_text(op.comment); }
  Result<void> operator()(const DdlOp::SetColumnComment& op) const {
    if (auto checked = check_comment_text(op.comment); !checked) return checked;
    // Without a type, the default and the extra attributes aren't looked at either.
    if (op.data_type) return check_column_texts(*op.data_type, op.default_value, op.extra);
    return {};
  }
  template <class Other>
  Result<void> operator()(const Other&) const {
    return {};
  }
};

}  // namespace

// Outside quotes only ASCII word characters, parentheses and a few signs may appear; inside single
// quotes other letters are fine too. So now(), -1 and 'it''s' pass, while a/b and "x" are refused.
// Blank text is refused as well, unlike in is_plain_extra_text.
bool is_plain_default_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxDefaultBytes || has_comment_markers(trimmed)) return false;
  return balanced_text(trimmed, "'", true, [](char32_t scalar, int) {
    return (scalar < 0x80 && is_ascii_word_byte(static_cast<char>(scalar))) || scalar == U' ' || scalar == U'+' ||
           scalar == U',' || scalar == U'-' || scalar == U'.' || scalar == U':';
  });
}

bool is_plain_extra_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // # starts a comment in MySQL, so it is refused wherever it stands.
  if (trimmed.size() > kMaxExtraBytes || has_comment_markers(trimmed) || trimmed.find('#') != std::string_view::npos) {
    return false;
  }
  // balanced_text looks for control characters only inside quotes and the rule passed to it below
  // refuses only commas, so this loop is what keeps a line break between words out.
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const Utf8Char next = decode_utf8_at(trimmed, offset);
    if (is_control_char(next.scalar)) return false;
    offset += next.length;
  }
  // A comma is allowed only within parentheses, because at the top level it would begin another
  // column or clause. CHECK (a IN (1, 2)) passes; NOT NULL, b INT is refused.
  return balanced_text(trimmed, "'\"`", true, [](char32_t scalar, int depth) { return scalar != U',' || depth > 0; });
}

Result<void> check_column_texts(std::string_view data_type, const std::optional<std::string>& default_value,
                                const std::optional<std::string>& extra) {
  // A blank type holds no text to fear; whether the engine takes a column without one is the support check's.
  static const ColumnTextChecks kChecks{
      [](std::string_view type) { return is_blank(type) || is_plain_column_type(type); }, &is_plain_default_text,
      &is_plain_extra_text};
  // kChecks is built once, on the first call, and the language makes that initialisation
  // thread-safe.
  return check_column_text(data_type, default_value, extra, kChecks);
}

Result<void> check_comment_text(const std::optional<std::string>& comment) {
  if (!comment) return {};
  // The limit applies to the comment as given, untrimmed, so surrounding spaces count. An absent
  // comment has already passed.
  if (count_chars(*comment) > kMaxCommentChars) {
    return query_failure(fmt::format("a comment holds at most {} characters", kMaxCommentChars));
  }
  for (std::size_t offset = 0; offset < comment->size();) {
    const Utf8Char next = decode_utf8_at(*comment, offset);
    const bool allowed = next.scalar == U'\t' || next.scalar == U'\n' || next.scalar == U'\r';
    if (is_control_char(next.scalar) && !allowed) return query_failure("a comment can't contain control characters");
    offset += next.length;
  }
  return {};
}

Result<void> check_ddl_op_text(const DdlOp& op) { return std::visit(TextCheck{}, op.value); }

std::optional<std::string> check_ddl_op_support(const DdlOp& op, SqlEngine engine) {
  return std::visit(SupportCheck(engine), op.value);
}

std::optional<std::string> check_column_def(std::string_view name, std::string_view data_type,
                                            const std::optional<std::string>& default_value,
                                            const std::optional<std::string>& extra, SqlEngine engine) {
  // SQLite lets a column go without a declared type.
  const bool untyped = engine == SqlEngine::sqlite && is_blank(data_type);
  if (!untyped) {
    if (auto reason = check_column_type(data_type, engine)) return column_message(name, "type", *reason);
  }
  // A blank default counts as none. Type, default and attributes are checked in that order, and
  // the first refusal is the one reported.
  if (default_value && !is_blank(*default_value)) {
    if (auto reason = check_default_value(trim_unicode_white_space(*default_value), engine)) {
      return column_message(name, "default", *reason);
    }
  }
  if (extra && !is_blank(*extra)) {
    if (auto reason = check_column_attributes(trim_unicode_white_space(*extra), engine)) {
      return column_message(name, "attributes", *reason);
    }
  }
  return std::nullopt;
}

Result<std::string> final_check_ddl(const DdlOp& op, SqlEngine engine) {
  // Runs before rendering so that the user gets the specific reason, not the general message of
  // the guard below.
  if (auto message = check_ddl_op_support(op, engine)) return fail(AppError::query(std::move(*message)));
  std::string statement = render_ddl(op, engine);
  if (auto reason = guard_single_statement(statement, engine)) {
    return fail(
        AppError::query(fmt::format("The generated statement failed the final check ({}); nothing was run.", *reason)));
  }
  // This is the very string the guard has just examined, so a caller should run it as returned and
  // not render the operation again.
  return statement;
}

}  // namespace pelmar
