// The shared machinery of the engines' catalog reads: running a catalog
// statement on a dedicated session and keeping its first result set, the
// forgiving readers that turn cells and rows into values and DbObject
// records, and the definition search with its short, secret-free excerpts.
//
// Readers never fail: a cell of an unexpected type gives no value (or
// false), a cell beyond the end of a row reads as null, and a row that does
// not describe a known object is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/mod/driver.hpp"
#include "drivers/mod/result_stream.hpp"
#include "errors/app_error.hpp"
#include "params/param_value.hpp"
#include "records/definition_match.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

struct CatalogResult {
  std::vector<std::string> columns;  // names of the first result set's columns
  std::vector<ResultRow> rows;       // rows of the first result set (and any before it)
};

// Runs the statement on the session (run_with_params when there are
// parameters) and keeps its first result set. A failed run answers its
// error and nothing of what was collected.
Result<CatalogResult> catalog_query(SqlSession& session, std::string_view sql,
                                    const std::vector<ParamValue>& params = {});
// The same for a text analysed once by its caller, who vouches the analysis is this text's.
Result<CatalogResult> catalog_query(SqlSession& session, std::string_view sql, const StatementAnalysis& analysis);
Result<std::vector<ResultRow>> catalog_rows(SqlSession& session, std::string_view sql,
                                            const std::vector<ParamValue>& params = {});

// The cell at `index`, or null beyond the end of the row.
const nlohmann::json& cell_at(const ResultRow& row, std::size_t index);

// Booleans as 1/0, integers saturating, floats rounded half away from zero
// and saturating (NaN 0), trimmed decimal or floating-point texts; nothing
// for anything else.
std::optional<std::int64_t> json_as_i64(const nlohmann::json& cell);
// A number as it is; a trimmed decimal text that reads as a finite float;
// nothing for anything else.
std::optional<double> json_as_f64(const nlohmann::json& cell);
// Nothing for null; "true"/"false"; a string as it is; other values their
// compact JSON text.
std::optional<std::string> json_as_text(const nlohmann::json& cell);
// json_as_text, kept only when it holds something other than white space
// (the untrimmed text).
std::optional<std::string> json_as_non_blank(const nlohmann::json& cell);
// The cell as text (json_as_text), or empty text for none.
std::string text_or_empty(const nlohmann::json& cell);
std::string text_or_empty(const ResultRow& row, std::size_t index);
// A boolean; a non-zero integer that fits an i64; the trimmed texts 1, t,
// on, yes and true in any ASCII case. False for everything else.
bool json_as_bool(const nlohmann::json& cell);

// The object of the five cells schema, name, kind, signature, id from
// `start`; nothing for an unknown kind or a null name. Blank schema,
// signature and id are absent; the others are kept untrimmed.
std::optional<DbObject> read_db_object_row(const ResultRow& row, std::size_t start);
std::vector<DbObject> collect_db_objects(const std::vector<ResultRow>& rows);

// Hides the secrets of a definition before it is searched (the assistant
// safety policy's mask_secrets).
using SecretMasker = std::function<std::string(std::string_view text)>;

// At most `max` lines of the masked definition that contain `search`
// (Unicode case-insensitive), as "{line number}: {excerpt}": the line from
// 60 characters before the match to 80 after it, trimmed, with "…" where
// it was cut.
std::vector<std::string> definition_matches(std::string_view definition, std::string_view search, std::size_t max,
                                            const SecretMasker& mask);
// An object row followed by the definition text; the object is kept even
// when no line matches.
std::optional<DefinitionMatch> read_definition_match(const ResultRow& row, std::string_view search,
                                                     const SecretMasker& mask);
std::vector<DefinitionMatch> collect_definition_matches(const std::vector<ResultRow>& rows, std::string_view search,
                                                        const SecretMasker& mask);

// The definition mentions `search` as a whole word, ignoring case: no
// letter, digit, "_" or "$" touches the occurrence on either side.
bool mentions_word(std::string_view definition, std::string_view search);

// map[name] = number for each row of (name, number); rows missing either are
// skipped, later rows replace earlier ones.
void collect_name_numbers(std::map<std::string, std::int64_t>& map, const std::vector<ResultRow>& rows);

// "{n} B" below 1024, "{:.1} KB" below 1048576, else "{:.1} MB"; nothing
// when the cell is no number.
std::optional<std::string> byte_size_text(const nlohmann::json& cell);

// The kind of a named object among SQLite schema entries (records with
// `type` and `name` texts): the first entry that is no index and whose name
// matches ignoring ASCII case decides (view, trigger, else table); table
// when none does.
ObjectKind object_kind_of_schema_type(std::string_view type);
bool schema_entry_matches(std::string_view entry_type, std::string_view entry_name, std::string_view name);
template <class Entry>
ObjectKind object_kind_by_name(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& entry : entries) {
    if (schema_entry_matches(entry.type, entry.name, name)) return object_kind_of_schema_type(entry.type);
  }
  return ObjectKind::table;
}

}  // namespace pelmar
