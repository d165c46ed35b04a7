/*
 * Turns values, names and comments into SQL fragments for several engines, and refuses column
 * texts that the passed-in checks reject. Engine differences come from dialect_for or from the
 * writers, quoters and renderers that callers hand in, so the functions here mostly fix order and
 * escaping. Filter text flows from escape_like_text through like_filter_value into a ValueSink,
 * whose params list grows when values are bound. Failures come back as values: an empty optional,
 * an Unexpected text or an AppError.
 */
#include "sql_text/sql_literals.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "records/catalog_details.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The text in double quotes, with quotes, backslashes and control
// characters escaped, as a check message shows a user's text.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Char next = decode_utf8_at(text, offset);
    switch (next.scalar) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (is_control_char(next.scalar)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(next.scalar));
        } else {
          out.append(text.substr(offset, next.length));
        }
    }
    // Stepping by the decoded length keeps a multi-byte character whole, in the append above as
    // well.
    offset += next.length;
  }
  return out + "\"";
}

void replace_each(std::string& text, char target, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char byte : text) {
    if (byte == target) {
      out += replacement;
    } else {
      out.push_back(byte);
    }
  }
  text = std::move(out);
}

QuoteIdent quoting_of(SqlEngine engine) { return dialect_for(engine).quote_ident; }

}  // namespace

std::string bind_or_inline_value(ValueSink& sink, std::string value) {
  if (!sink.use_params) return sink.literal(value);
  // The value is stored first, so size() is already its 1-based position: with one value bound
  // before, the next gets placeholder 2.
  sink.params.push_back(std::move(value));
  return sink.placeholder(sink.params.size());
}

std::string escape_like_text(Engine engine, std::string_view text) {
  std::string escaped(text);
  // The escape character has to go first: "5%" becomes "5!%". Doubled after the others, it would
  // turn that into "5!!%", where the percent sign is a wildcard again.
  replace_each(escaped, '!', "!!");
  replace_each(escaped, '%', "!%");
  replace_each(escaped, '_', "!_");
  // SQL Server's LIKE also reads "[" as the start of a character set.
  if (engine == Engine::mssql) replace_each(escaped, '[', "![");
  return escaped;
}

std::string like_filter_value(Engine engine, std::string_view text, std::string_view prefix, std::string_view suffix,
                              ValueSink& sink) {
  std::string value(prefix);
  // Only the text is escaped; prefix and suffix go in as given, so their % and _ stay wildcards.
  value += escape_like_text(engine, text);
  value += suffix;
  return bind_or_inline_value(sink, std::move(value));
}

std::string sql_string_literal(SqlEngine engine, std::string_view text) { return dialect_for(engine).literal(text); }

std::string comment_literal(const std::optional<std::string>& comment, CommentForm form, LiteralWriter literal) {
  // Blank is judged by trimming, but a comment that has any text is written untrimmed.
  if (!comment || trim_unicode_white_space(*comment).empty()) {
    return form == CommentForm::mysqlTableOption ? "''" : "NULL";
  }
  return literal(*comment);
}

std::string subject_identifier(std::string_view name) {
  std::string out = "subject_";
  for (std::size_t offset = 0; offset < name.size();) {
    const Utf8Char next = decode_utf8_at(name, offset);
    // The range test comes before the cast: U+0141 cut down to one byte would be 0x41 and pass as
    // "A".
    out.push_back(next.scalar < 0x80 && is_ascii_word_byte(static_cast<char>(next.scalar))
                      ? static_cast<char>(next.scalar)
                      : '_');
    offset += next.length;
  }
  return out;
}

std::string deletion_key_condition(std::string_view alias, const std::vector<std::string>& key_columns,
                                   QuoteIdent quote) {
  std::string condition;
  for (const std::string& column : key_columns) {
    // With no key columns the loop never runs and the result is an empty string.
    if (!condition.empty()) condition += " AND ";
    condition += std::string(alias) + "." + quote(column) + " = :" + subject_identifier(column);
  }
  return condition;
}

std::optional<std::string> assemble_deletion_script(const TableStructure& table,
                                                    const std::vector<std::string>& key_names, QuoteIdent quote,
                                                    const DeletionScriptRenderer& render) {
  std::vector<StructColumn> key_columns;
  for (const std::string& name : key_names) {
    // Names are compared exactly, case included, and the columns are collected in the order of
    // key_names, not of the table. One missing name ends the work before render is called.
    auto found = std::find_if(table.columns.begin(), table.columns.end(),
                              [&](const StructColumn& column) { return column.name == name; });
    if (found == table.columns.end()) return std::nullopt;
    key_columns.push_back(*found);
  }
  // The renderer picks the alias and the keys for each call; only the quoting is fixed here.
  const DeletionConditionBuilder condition = [quote](std::string_view alias, const std::vector<StructColumn>& keys) {
    std::vector<std::string> names;
    names.reserve(keys.size());
    for (const StructColumn& key : keys) names.push_back(key.name);
    return deletion_key_condition(alias, names, quote);
  };
  return render(key_columns, condition);
}

std::vector<std::string> explain_option_items(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> items;
  items.reserve(pairs.size());
  for (const auto& [name, value] : pairs) items.push_back(ascii_uppered(name) + " " + ascii_uppered(value));
  return items;
}

Expected<std::string, std::string> add_foreign_key_statement(SqlEngine engine, const TableInfo& table,
                                                             const StructForeignKey& foreign_key,
                                                             const ForeignKeyClauseRenderer& render_clause) {
  // Refused before render_clause is called, so the renderer gets no SQLite request from here.
  if (engine == SqlEngine::sqlite) return Unexpected<std::string>(std::string(kSqliteCantAddForeignKey));
  auto clause = render_clause(foreign_key, engine);
  if (!clause) return Unexpected<std::string>(std::move(clause).error());
  return "ALTER TABLE " + qualify_name(table, quoting_of(engine)) + " ADD " + *clause + ";";
}

Result<void> check_column_text(std::string_view type, const std::optional<std::string>& default_value,
                               const std::optional<std::string>& attributes, const ColumnTextChecks& checks) {
  if (!checks.plain_type(type)) return fail(AppError::query("invalid column type: " + quoted_for_message(type)));
  if (default_value && !trim_unicode_white_space(*default_value).empty() && !checks.default_value(*default_value)) {
    return fail(AppError::query("invalid default value: " + quoted_for_message(*default_value)));
  }
  // Unlike the default, attributes have no exemption for blank text: an empty string still goes to
  // the check, and only an absent value skips it.
  if (attributes && !checks.attributes(*attributes)) {
    return fail(AppError::query("invalid column attributes: " + quoted_for_message(*attributes)));
  }
  return {};
}

}  // namespace pelmar
