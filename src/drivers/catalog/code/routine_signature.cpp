/*
 * Reads a routine's signature from the catalogs of PostgreSQL, SQL Server and MySQL. The first two
 * resolve the object to a numeric id and run their later statements by that id, while MySQL looks
 * its parameters up by name and routine type. Rows are then turned into parameters by cell
 * position, so each column list and the code that reads its rows must change together. A failed
 * statement ends the read with its error, and no partial signature is returned.
 */
#include "drivers/catalog/code/routine_signature.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "drivers/catalog/catalog_queries.hpp"
#include "drivers/mod/object_labels.hpp"
#include "drivers/mssql/mssql_type_text.hpp"
#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A catalog text counts only when it holds something besides white space;
// the value taken is the text as read.
std::optional<std::string> present_text(const nlohmann::json& cell) {
  std::optional<std::string> text = json_as_text(cell);
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

AppError routine_not_found(const DbObject& object) {
  return AppError::query(std::string(object_kind_word(object.kind)) + " " + object_label(object) + " wasn't found.");
}

// The first cell of the first row as a number, or none.
std::optional<std::int64_t> first_number(const std::vector<ResultRow>& rows) {
  if (rows.empty()) return std::nullopt;
  // A null cell gives none just as a missing row does, so callers can treat "no row" and "a row
  // holding NULL" as the same not-found case.
  return json_as_i64(cell_at(rows.front(), 0));
}

// Letters are matched exactly and only as a single character; a missing, longer or unknown one
// counts as IN. So "b" gives INOUT, while "O" and "io" both give IN.
std::string pg_mode_of(const std::optional<std::string>& letter) {
  if (!letter || letter->size() != 1) return "IN";
  switch (letter->front()) {
    case 'o': return "OUT";
    case 'b': return "INOUT";
    case 'v': return "VARIADIC";
    case 't': return "TABLE";
    default: return "IN";
  }
}

// The id is passed on as text, as it stands. Without one, a missing signature becomes "()", which
// can match only the overload that takes no arguments.
std::string pg_routine_text(const DbObject& object) {
  if (object.id) return *object.id;
  return pg_qualified_name(TableInfo{object.schema, object.name}) + "(" + object.signature.value_or("") + ")";
}

// The last `count` inputs, walking back from the last one, may be left out.
void mark_pg_defaults(std::vector<RoutineParam>& params, std::int64_t count) {
  // PostgreSQL stores only how many inputs have defaults, and these must be the last inputs. With
  // modes IN, OUT, IN, IN and a count of 2, the inputs are 0, 2 and 3, and the loop marks 3, then
  // 2. OUT and TABLE parameters are stepped over without using up the count.
  const std::vector<std::size_t> inputs = input_param_positions(params);
  for (auto input = inputs.rbegin(); input != inputs.rend() && count > 0; ++input, --count) {
    params[*input].has_default = true;
  }
}

// Whole-text decimal, an optional sign, within the 64-bit range.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is dropped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "12a" parses without an error but stops before the "a", and
  // 9223372036854775808 is reported as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal id is used without asking the server. An id that isn't a decimal number falls through
// to the lookup by name, where OBJECT_ID answers NULL for an unknown name and so leads to the
// not-found error.
Result<std::int64_t> mssql_object_id(SqlSession& session, const DbObject& object) {
  if (object.id) {
    if (auto id = decimal_i64(*object.id)) return *id;
  }
  auto rows = catalog_rows(session, "SELECT CAST(OBJECT_ID(@P1) AS bigint)",
                           {mssql_qualified_name(object.schema, object.name)});
  if (!rows) return fail(std::move(rows).error());
  auto id = first_number(*rows);
  if (!id) return fail(routine_not_found(object));
  return *id;
}

// The statement casts these columns to int, but the catalog's own types are smallint and tinyint,
// so narrowing back loses nothing. A missing or null cell becomes 0.
template <class Narrow>
Narrow narrowed(const nlohmann::json& cell) {
  return static_cast<Narrow>(json_as_i64(cell).value_or(0));
}

std::string mssql_type_text(const ResultRow& row) {
  const std::string name = json_as_text(cell_at(row, 1)).value_or("");
  // A user-defined type goes by its name alone; length, precision and scale are added only to
  // built-in types.
  if (json_as_i64(cell_at(row, 8)) == 1) return name;
  return format_mssql_type(name, narrowed<std::int16_t>(cell_at(row, 2)), narrowed<std::uint8_t>(cell_at(row, 3)),
                           narrowed<std::uint8_t>(cell_at(row, 4)));
}

}  // namespace

// The ordinal in cell 0 isn't used, since the rows already come in order. has_default keeps its
// initial value here: a single row can't tell it, and mark_pg_defaults sets it once the whole list
// is known.
RoutineParam read_pg_routine_param(const ResultRow& row) {
  RoutineParam param;
  param.data_type = json_as_text(cell_at(row, 1)).value_or("");
  param.name = present_text(cell_at(row, 2));
  param.mode = pg_mode_of(json_as_text(cell_at(row, 3)));
  return param;
}

std::vector<std::size_t> input_param_positions(const std::vector<RoutineParam>& params) {
  std::vector<std::size_t> positions;
  for (std::size_t index = 0; index < params.size(); ++index) {
    const std::string& mode = params[index].mode;
    if (mode == "IN" || mode == "INOUT" || mode == "VARIADIC") positions.push_back(index);
  }
  return positions;
}

Result<RoutineSignature> read_pg_routine_signature(SqlSession& session, const DbObject& object) {
  // to_regprocedure answers NULL for an unknown routine where a cast to regprocedure would raise
  // an error, and an error would abort the caller's transaction.
  auto resolved = catalog_rows(session, "SELECT to_regprocedure($1)::oid::bigint", {pg_routine_text(object)});
  if (!resolved) return fail(std::move(resolved).error());
  const std::optional<std::int64_t> oid = first_number(*resolved);
  if (!oid) return fail(routine_not_found(object));

  auto head = catalog_rows(session,
                           "SELECT p.pronargs::bigint, p.pronargdefaults::bigint, p.prokind::text, "
                           "pg_get_function_result(p.oid)::text, p.proretset FROM pg_proc p "
                           "WHERE p.oid = $1::bigint::oid",
                           {*oid});
  if (!head) return fail(std::move(head).error());
  // Stands in when the routine's row is absent: its cells read as null, so the signature gets no
  // result type and no defaults instead of touching an empty list.
  const ResultRow no_row;
  const ResultRow& routine = head->empty() ? no_row : head->front();
  const std::int64_t default_count = json_as_i64(cell_at(routine, 1)).value_or(0);

  RoutineSignature signature;
  // A prokind of "p" is a procedure, which gets no result type. For the rest, either the
  // set-returning flag or a result text that begins with "TABLE(" means that a call yields rows.
  if (json_as_text(cell_at(routine, 2)) != "p") {
    signature.returns = present_text(cell_at(routine, 3));
    signature.returns_rows = json_as_bool(cell_at(routine, 4)) ||
                             (signature.returns && ascii_uppered(*signature.returns).starts_with("TABLE("));
  }

  // proallargtypes is NULL when all arguments are plain inputs, so proargtypes steps in. The
  // ordinality counts from 1, as do the subscripts of the name and mode arrays, so a.i picks the
  // matching entries; either array may be NULL too, hence the defaults '' and 'i'.
  auto arguments = catalog_rows(session,
                                "SELECT a.i::bigint, format_type(a.typ, NULL)::text, "
                                "COALESCE(p.proargnames[a.i], '')::text, COALESCE(p.proargmodes[a.i], 'i')::text "
                                "FROM pg_proc p, LATERAL unnest(COALESCE(p.proallargtypes, p.proargtypes::oid[])) "
                                "WITH ORDINALITY AS a(typ, i) WHERE p.oid = $1::bigint::oid ORDER BY a.i",
                                {*oid});
  if (!arguments) return fail(std::move(arguments).error());
  for (const ResultRow& row : *arguments) signature.params.push_back(read_pg_routine_param(row));
  // Must follow the loop, because the modes of all parameters decide which ones are inputs.
  mark_pg_defaults(signature.params, default_count);
  return signature;
}

Result<RoutineSignature> read_mssql_routine_signature(SqlSession& session, const DbObject& object) {
  auto id = mssql_object_id(session, object);
  if (!id) return fail(std::move(id).error());

  // The type column is a fixed two characters wide, so without RTRIM a one-letter code would
  // arrive with a trailing space.
  auto type = catalog_rows(session, "SELECT RTRIM(type) FROM sys.objects WHERE object_id = @P1", {*id});
  if (!type) return fail(std::move(type).error());
  const std::string code = type->empty() ? "" : json_as_text(cell_at(type->front(), 0)).value_or("");
  const bool table_valued = code == "IF" || code == "TF" || code == "FT";

  auto rows = catalog_rows(session,
                           "SELECT p.name, TYPE_NAME(p.user_type_id), CAST(p.max_length AS int), "
                           "CAST(p.precision AS int), CAST(p.scale AS int), p.is_output, p.has_default_value, "
                           "p.parameter_id, CAST(TYPEPROPERTY(TYPE_NAME(p.user_type_id), 'IsUserDefined') AS int) "
                           "FROM sys.parameters p WHERE p.object_id = @P1 ORDER BY p.parameter_id",
                           {*id});
  if (!rows) return fail(std::move(rows).error());
  RoutineSignature signature;
  for (const ResultRow& row : *rows) {
    std::string type_text = mssql_type_text(row);
    // Parameter 0 is the return value of a scalar function, so it becomes the result type and
    // stays out of the parameter list.
    if (json_as_i64(cell_at(row, 7)) == 0) {
      signature.returns = std::move(type_text);
      continue;
    }
    signature.params.push_back(RoutineParam{present_text(cell_at(row, 0)), std::move(type_text),
                                            json_as_bool(cell_at(row, 5)) ? "OUT" : "IN",
                                            json_as_bool(cell_at(row, 6))});
  }
  // A table-valued function has no parameter 0 to name its result, so the word TABLE fills in.
  if (table_valued && !signature.returns) signature.returns = "TABLE";
  signature.returns_rows = table_valued;
  return signature;
}

Result<RoutineSignature> read_mysql_routine_signature(SqlSession& session, const DbObject& object) {
  // A procedure and a function may share a name in one MySQL database, so the type is part of the
  // lookup. Any kind other than procedure is looked up as a function.
  const std::string routine_type = object.kind == ObjectKind::procedure ? "PROCEDURE" : "FUNCTION";
  auto rows = catalog_rows(session,
                           "SELECT CAST(PARAMETER_NAME AS CHAR), CAST(PARAMETER_MODE AS CHAR), "
                           "CAST(DTD_IDENTIFIER AS CHAR), CAST(ORDINAL_POSITION AS SIGNED) "
                           "FROM information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = DATABASE() "
                           "AND SPECIFIC_NAME = ? AND ROUTINE_TYPE = ? ORDER BY ORDINAL_POSITION",
                           {object.name, routine_type});
  if (!rows) return fail(std::move(rows).error());
  RoutineSignature signature;
  for (const ResultRow& row : *rows) {
    // Position 0 is a function's return value, not something a caller passes.
    if (json_as_i64(cell_at(row, 3)) == 0) {
      signature.returns = present_text(cell_at(row, 2));
      continue;
    }
    const std::optional<std::string> mode = present_text(cell_at(row, 1));
    // The mode is upper-cased because input_param_positions compares exact spellings, and a blank
    // one counts as IN. The default flag is false since the statement reads nothing about
    // defaults.
    signature.params.push_back(RoutineParam{present_text(cell_at(row, 0)), json_as_text(cell_at(row, 2)).value_or(""),
                                            mode ? ascii_uppered(*mode) : "IN", false});
  }
  return signature;
}

}  // namespace pelmar
