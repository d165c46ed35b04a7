/*
 * Builds drop and edit scripts as plain text, choosing the form by engine and object kind.
 * object_edit_script trims the stored definition and hands it to a helper that keeps the CREATE,
 * rewrites its opening words, or puts a DROP from object_drop_statement in front. A refusal
 * travels back as the error of the Result, so a script comes back whole or not at all. No state is
 * kept between calls, and the string views point into the caller's definition until the final
 * string is built.
 */
#include "script/object_scripts.hpp"

#include <algorithm>

#include "drivers/mod/object_labels.hpp"
#include "records/connection_config.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// Each note ends in a line feed, because drop_then_body appends the DROP directly after it;
// without that, the DROP would become part of the "--" comment.
constexpr std::string_view kMaterializedViewNote =
    "-- A materialized view can't be replaced in place: Apply drops and re-creates it (with its data),\n"
    "-- in one transaction. Indexes and grants on it must be re-created; dependent views block the DROP.\n";
constexpr std::string_view kTypeNote =
    "-- A type can't be replaced in place: Apply drops and re-creates it, in one transaction\n"
    "-- (refused while columns use it). For an enum, ALTER TYPE \u2026 ADD VALUE keeps the columns.\n";
constexpr std::string_view kNotCreate =
    "the definition doesn't start with CREATE, so it can't be turned into an edit script";

QuoteIdent quoting_of(Engine engine) {
  switch (engine) {
    case Engine::mysql: return &quote_ident_backtick;
    case Engine::mssql: return &quote_ident_brackets;
    default: return &quote_ident_double;
  }
}

// The signature is compared exactly: "domain" gives DOMAIN, while "Domain", "enum" or no signature
// gives TYPE.
std::string_view drop_keyword(const DbObject& object) {
  switch (object.kind) {
    case ObjectKind::table: return "TABLE";
    case ObjectKind::view: return "VIEW";
    case ObjectKind::materializedView: return "MATERIALIZED VIEW";
    case ObjectKind::function: return "FUNCTION";
    case ObjectKind::procedure: return "PROCEDURE";
    case ObjectKind::trigger: return "TRIGGER";
    case ObjectKind::sequence: return "SEQUENCE";
    case ObjectKind::event: return "EVENT";
    case ObjectKind::synonym: return "SYNONYM";
    case ObjectKind::type: break;
  }
  return object.signature == "domain" ? "DOMAIN" : "TYPE";
}

bool is_ascii_white(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r'; }

// The definition without surrounding white space and trailing ";".
std::string_view edit_body(std::string_view definition) {
  // The first trim exposes the trailing semicolons, and the last one removes white space that
  // stood before them: "SELECT 1 ;;" becomes "SELECT 1". Callers add back the one terminator they
  // need.
  std::string_view body = trim_unicode_white_space(definition);
  while (body.ends_with(';')) body.remove_suffix(1);
  return trim_unicode_white_space_end(body);
}

AppError cannot_edit(ObjectKind kind) {
  return AppError::query("a " + std::string(object_kind_word(kind)) + " can't be edited here");
}

// Gives an empty view when no letter stands at `position`. The position must not exceed the text's
// size, or substr throws.
std::string_view letters_at(std::string_view text, std::size_t position) {
  std::size_t end = position;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  return text.substr(position, end - position);
}

Result<std::string> drop_then_body(const DbObject& object, Engine engine, std::string_view note,
                                   std::string_view body) {
  // No routine text is passed, so a PostgreSQL function or procedure would be refused here;
  // postgres_edit returns those before reaching this helper.
  auto drop = object_drop_statement(object, engine, std::nullopt);
  if (!drop) return fail(std::move(drop).error());
  return std::string(note) + *drop + "\n" + std::string(body) + ";";
}

Result<std::string> mysql_view_edit(std::string_view body) {
  const std::size_t start = skip_space_and_comments(body, 0);
  // An empty body yields an empty view here and is refused rather than throwing, since `start`
  // never exceeds the size.
  if (!equals_ignoring_ascii_case(body.substr(start, 6), "create")) return fail(cannot_edit(ObjectKind::view));
  const std::string_view rest = trim_unicode_white_space_start(body.substr(start + 6));
  if (starts_with_ignoring_ascii_case(rest, "or")) return std::string(body) + ";";
  return "CREATE OR REPLACE " + std::string(rest) + ";";
}

Result<std::string> postgres_edit(std::string_view body, const DbObject& object) {
  switch (object.kind) {
    case ObjectKind::view:
    case ObjectKind::function:
    // Nothing here adds OR REPLACE, so the stored definition must already carry it to replace an
    // existing object.
    case ObjectKind::procedure: return std::string(body) + ";";
    case ObjectKind::materializedView: return drop_then_body(object, Engine::postgres, kMaterializedViewNote, body);
    case ObjectKind::trigger: return drop_then_body(object, Engine::postgres, "", body);
    case ObjectKind::type: return drop_then_body(object, Engine::postgres, kTypeNote, body);
    default: return fail(cannot_edit(object.kind));
  }
}

Result<std::string> mysql_edit(std::string_view body, const DbObject& object) {
  switch (object.kind) {
    case ObjectKind::view: return mysql_view_edit(body);
    case ObjectKind::function:
    case ObjectKind::procedure:
    case ObjectKind::trigger:
    case ObjectKind::event: {
      auto drop = object_drop_statement(object, Engine::mysql, std::nullopt);
      if (!drop) return fail(std::move(drop).error());
      // The body may hold semicolons of its own, so the client's delimiter is switched to $$ to
      // send it as one statement, then switched back. The body gets no semicolon: "END;;" ends up
      // as "END$$".
      return *drop + "\nDELIMITER $$\n" + std::string(body) + "$$\nDELIMITER ;";
    }
    default: return fail(cannot_edit(object.kind));
  }
}

}  // namespace

std::string qualified_object_name(Engine engine, const DbObject& object) {
  const QuoteIdent quote = quoting_of(engine);
  if (object.schema && !object.schema->empty() && engine != Engine::sqlite) {
    return quote(*object.schema) + "." + quote(object.name);
  }
  return quote(object.name);
}

Result<std::string> object_drop_statement(const DbObject& object, Engine engine,
                                          const std::optional<std::string>& routine) {
  const std::string keyword(drop_keyword(object));
  if (engine == Engine::postgres) {
    if (object.kind == ObjectKind::function || object.kind == ObjectKind::procedure) {
      if (!routine) return fail(AppError::query("the routine's signature couldn't be read"));
      // The routine text goes in unquoted because it is already a complete name with argument
      // types, such as s.f(integer). PostgreSQL needs the types to tell overloads apart.
      return "DROP " + keyword + " IF EXISTS " + *routine + ";";
    }
    if (object.kind == ObjectKind::trigger) {
      // PostgreSQL trigger names are unique only within a table, so the statement must name it.
      // The schema qualifies the table, never the trigger.
      if (!object.signature) return fail(AppError::query("the trigger's table is unknown"));
      std::string table = quote_ident_double(*object.signature);
      if (object.schema && !object.schema->empty()) table = quote_ident_double(*object.schema) + "." + table;
      return "DROP TRIGGER IF EXISTS " + quote_ident_double(object.name) + " ON " + table + ";";
    }
  }
  // The signature plays no part in the name here, so a SQL Server trigger on "orders" is dropped
  // by its own qualified name alone.
  return "DROP " + keyword + " IF EXISTS " + qualified_object_name(engine, object) + ";";
}

Result<std::string> object_edit_script(std::string_view definition, const DbObject& object, Engine engine,
                                       bool create_or_alter) {
  switch (engine) {
    case Engine::postgres: return postgres_edit(edit_body(definition), object);
    case Engine::mysql: return mysql_edit(edit_body(definition), object);
    case Engine::sqlite:
      if (object.kind != ObjectKind::view && object.kind != ObjectKind::trigger) return fail(cannot_edit(object.kind));
      return drop_then_body(object, engine, "", edit_body(definition));
    case Engine::mssql:
      if (object.kind != ObjectKind::view && object.kind != ObjectKind::function &&
          object.kind != ObjectKind::procedure && object.kind != ObjectKind::trigger) {
        return fail(cannot_edit(object.kind));
      }
      // Unlike the other engines, this path keeps trailing semicolons, since nothing is appended
      // after the definition.
      return rewrite_create_keyword(trim_unicode_white_space(definition), create_or_alter);
    case Engine::redis: break;
  }
  return fail(cannot_edit(object.kind));
}

Result<std::string> rewrite_create_keyword(std::string_view definition, bool create_or_alter) {
  const std::size_t create_at = skip_space_and_comments(definition, 0);
  // The whole run of letters is compared, so "CREATED" doesn't pass as CREATE.
  if (!equals_ignoring_ascii_case(letters_at(definition, create_at), "create")) {
    return fail(AppError::query(std::string(kNotCreate)));
  }
  const std::size_t after_create = create_at + 6;
  const std::size_t next = skip_space_and_comments(definition, after_create);
  // A definition with OR after CREATE is returned as it is, even when `create_or_alter` is false.
  // Comments between the two words don't hide the OR.
  if (equals_ignoring_ascii_case(letters_at(definition, next), "or")) {
    return std::string(trim_unicode_white_space(definition));
  }
  // Text before CREATE survives: in "-- note\nCREATE VIEW v", create_at is 8, so the first 8 bytes
  // are copied, then the new keyword, then everything after the 6 letters of CREATE.
  const std::string rewritten = std::string(definition.substr(0, create_at)) +
                                (create_or_alter ? "CREATE OR ALTER" : "ALTER") +
                                std::string(definition.substr(after_create));
  return std::string(trim_unicode_white_space(rewritten));
}

std::size_t skip_space_and_comments(std::string_view text, std::size_t start) {
  std::size_t position = start;
  while (position < text.size()) {
    if (is_ascii_white(text[position])) {
      ++position;
    } else if (text.compare(position, 2, "--") == 0) {
      const std::size_t end = text.find('\n', position);
      // A comment with no end mark runs to the end of the text, so callers then find no keyword
      // and refuse.
      position = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.compare(position, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", position + 2);
      position = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  // A `start` beyond the text is brought back to its size, which keeps the callers' substr calls
  // in range.
  return std::min(position, text.size());
}

}  // namespace pelmar
