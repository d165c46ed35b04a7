#include "gate/redact/catalog_text_check.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "gate/redact/statement_check.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

struct CatalogColumns {
  std::string_view relation;
  std::vector<std::string_view> columns;
};

// PostgreSQL catalog tables read for their numbers, kinds and the names of
// schemas, tables, columns and types; no column here holds an expression
// tree, a source text, a comment, a stored value or an index's or
// constraint's name (pg_class.relname names indexes too, so it isn't here).
const std::vector<CatalogColumns>& postgres_catalog_columns() {
  static const std::vector<CatalogColumns> kColumns = {
      {"pg_namespace", {"oid", "nspname", "nspowner"}},
      {"pg_class",
       {"oid",
        "relnamespace",
        "reltype",
        "relowner",
        "relam",
        "reltablespace",
        "relpages",
        "reltuples",
        "relallvisible",
        "reltoastrelid",
        "relhasindex",
        "relisshared",
        "relpersistence",
        "relkind",
        "relnatts",
        "relchecks",
        "relhasrules",
        "relhastriggers",
        "relhassubclass",
        "relrowsecurity",
        "relforcerowsecurity",
        "relispopulated",
        "relreplident",
        "relispartition"}},
      {"pg_attribute",
       {"attrelid", "attname", "atttypid", "attlen", "attnum", "attndims", "atttypmod", "attnotnull", "atthasdef",
        "atthasmissing", "attidentity", "attgenerated", "attisdropped", "attislocal", "attinhcount", "attcollation"}},
      {"pg_type",
       {"oid", "typname", "typnamespace", "typowner", "typlen", "typbyval", "typtype", "typcategory", "typispreferred",
        "typisdefined", "typrelid", "typelem", "typarray", "typnotnull", "typbasetype", "typtypmod", "typndims",
        "typcollation"}},
      {"pg_database", {"oid", "datname", "datdba", "encoding", "datistemplate", "datallowconn"}},
      {"pg_tablespace", {"oid", "spcname", "spcowner"}},
      {"pg_am", {"oid", "amname", "amtype"}},
      // Which index is whose and its flags; its expressions and predicate are trees.
      {"pg_index",
       {"indexrelid", "indrelid", "indnatts", "indnkeyatts", "indisunique", "indisprimary", "indisexclusion",
        "indimmediate", "indisclustered", "indisvalid", "indisready", "indislive", "indisreplident"}},
      {"pg_inherits", {"inhrelid", "inhparent", "inhseqno", "inhdetachpending"}},
      {"pg_depend", {"classid", "objid", "objsubid", "refclassid", "refobjid", "refobjsubid", "deptype"}},
      {"pg_extension", {"oid", "extname", "extowner", "extnamespace", "extrelocatable", "extversion"}},
      {"pg_collation", {"oid", "collname", "collnamespace", "collowner"}},
      {"pg_sequence", {"seqrelid", "seqtypid", "seqstart", "seqincrement", "seqmax", "seqmin", "seqcache", "seqcycle"}},
  };
  return kColumns;
}

const CatalogColumns* postgres_catalog(std::string_view relation) {
  const auto& all = postgres_catalog_columns();
  const auto found = std::ranges::find(all, relation, &CatalogColumns::relation);
  return found == all.end() ? nullptr : &*found;
}

// PostgreSQL catalogs named in a statement whose columns are texts or trees
// of the schema: refused by name, before the plan is asked.
constexpr auto kPostgresTextCatalogs = std::to_array<std::string_view>(
    {"pg_attrdef",        "pg_constraint", "pg_indexes",   "pg_description",   "pg_shdescription",
     "pg_proc",           "pg_policy",     "pg_policies",  "pg_rewrite",       "pg_rules",
     "pg_trigger",        "pg_views",      "pg_matviews",  "pg_statistic_ext", "pg_partitioned_table",
     "pg_event_trigger",  "pg_seclabel",   "pg_seclabels", "pg_shseclabel",    "pg_init_privs",
     "pg_publication_rel"});
// Casts whose output is an object's name, an index's among them, from a number.
constexpr auto kNameTypes =
    std::to_array<std::string_view>({"regclass", "regproc", "regprocedure", "regoper", "regoperator", "regtype",
                                     "regnamespace", "regrole", "regconfig", "regdictionary", "regcollation"});
// information_schema relations that list no default, check, definition,
// comment, or index or constraint name.
constexpr auto kReadableInformationSchema = std::to_array<std::string_view>(
    {"character_sets", "collations", "collation_character_set_applicability", "engines"});
// Columns of information_schema.tables that hold sizes, counts, times and
// names only. TABLE_COMMENT and CREATE_OPTIONS are texts of the schema, and
// AUTO_INCREMENT is the next value of a key that may be hidden (the view
// lists other databases' tables too, whose keys the catalog doesn't know).
constexpr auto kReadableTablesColumns = std::to_array<std::string_view>(
    {"table_catalog",   "table_schema",    "table_name", "table_type",       "engine",
     "version",         "row_format",      "table_rows", "avg_row_length",   "data_length",
     "max_data_length", "index_length",    "data_free",  "create_time",      "update_time",
     "check_time",      "table_collation", "checksum",   "max_index_length", "temporary"});
constexpr auto kUnreadTablesColumns =
    std::to_array<std::string_view>({"table_comment", "create_options", "auto_increment"});
// Schemas of MariaDB's own whose tables hold routine bodies, events,
// statement texts or table statistics.
constexpr auto kSystemSchemas = std::to_array<std::string_view>({"mysql", "performance_schema", "sys"});
constexpr auto kSqliteSchemaTables = std::to_array<std::string_view>(
    {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema", "sqlite_stat1"});
// SQLite pragma functions that list names of tables, databases and
// collations only.
constexpr auto kReadablePragmas = std::to_array<std::string_view>(
    {"pragma_table_list", "pragma_database_list", "pragma_collation_list", "pragma_compile_options"});
// What may follow SHOW: lists of names and server settings, no schema text.
constexpr auto kReadableShows =
    std::to_array<std::string_view>({"tables", "databases", "schemas", "variables", "status", "warnings", "errors",
                                     "engines", "collation", "character", "charset"});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

bool is_dot(const std::vector<PolicyToken>& tokens, std::size_t at) {
  return at < tokens.size() && !tokens[at].word && tokens[at].text == ".";
}

const PolicyToken* word_after_dot(const std::vector<PolicyToken>& tokens, std::size_t at) {
  if (!is_dot(tokens, at + 1) || at + 2 >= tokens.size() || !tokens[at + 2].word) return nullptr;
  return &tokens[at + 2];
}

// The first word after SHOW that says what is shown (FULL, GLOBAL and SESSION only qualify it).
std::string_view shown_word(const std::vector<PolicyToken>& tokens) {
  for (std::size_t at = 1; at < tokens.size(); ++at) {
    const PolicyToken& token = tokens[at];
    if (!token.word) return {};
    if (token.text == "full" || token.text == "global" || token.text == "session") continue;
    return token.text;
  }
  return {};
}

std::optional<AppError> statement_form_refusal(const std::vector<PolicyToken>& tokens) {
  if (tokens.empty() || !tokens.front().word || tokens.front().quoted) return std::nullopt;
  const std::string& first = tokens.front().text;
  if (first == "show" && !listed(kReadableShows, shown_word(tokens))) return catalog_text_error("SHOW");
  if (first == "describe" || first == "desc") return catalog_text_error("DESCRIBE");
  if (first == "pragma") return catalog_text_error("PRAGMA");
  return std::nullopt;
}

std::string tables_columns_list() {
  std::string list;
  for (const std::string_view column : kReadableTablesColumns) {
    if (!list.empty()) list += ", ";
    list += unicode_upper(column);
  }
  return list;
}

AppError tables_column_error(std::string_view column) {
  const std::string named = column.empty() ? std::string("`*`") : "\u201c" + unicode_upper(column) + "\u201d";
  return AppError::query(
      "information_schema.tables is read on a connection with hidden columns only by the columns that hold sizes, "
      "counts, times and names, so " +
      named +
      " isn't read (TABLE_COMMENT and CREATE_OPTIONS can quote hidden values, AUTO_INCREMENT is the next value of a "
      "key); name the columns you need from " +
      tables_columns_list() + ".");
}

// `*` where a column list stands: after SELECT, DISTINCT, a comma or a dot.
bool lists_every_column(const std::vector<PolicyToken>& tokens) {
  for (std::size_t at = 1; at < tokens.size(); ++at) {
    if (tokens[at].word || tokens[at].text != "*") continue;
    const PolicyToken& before = tokens[at - 1];
    if (before.quoted) continue;
    if (before.text == "," || before.text == "." || before.text == "select" || before.text == "distinct" ||
        before.text == "all") {
      return true;
    }
  }
  return false;
}

// information_schema.tables: answered by its listed columns alone.
std::optional<AppError> tables_view_refusal(const std::vector<PolicyToken>& tokens,
                                            const std::vector<std::string>& words) {
  if (lists_every_column(tokens)) return tables_column_error({});
  for (const std::string_view column : kUnreadTablesColumns) {
    if (std::ranges::binary_search(words, std::string(column))) return tables_column_error(column);
  }
  return std::nullopt;
}

std::optional<AppError> qualified_refusal(const std::vector<PolicyToken>& tokens,
                                          const std::vector<std::string>& words) {
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const PolicyToken& token = tokens[at];
    if (!token.word) continue;
    const bool information = token.text == "information_schema";
    const bool system = listed(kSystemSchemas, token.text) && is_dot(tokens, at + 1);
    if (!information && !system) continue;
    const PolicyToken* relation = word_after_dot(tokens, at);
    if (information && relation != nullptr && listed(kReadableInformationSchema, relation->text)) continue;
    if (information && relation != nullptr && relation->text == "tables") {
      if (auto refusal = tables_view_refusal(tokens, words)) return refusal;
      continue;
    }
    return catalog_text_error(relation != nullptr ? token.text + "." + relation->text : token.text);
  }
  return std::nullopt;
}

}  // namespace

AppError catalog_text_error(std::string_view name) {
  return AppError::query(
      "\u201c" + std::string(name) +
      "\u201d reads the schema's own texts (defaults, checks, index predicates and names, comments, policies, view, "
      "trigger and routine bodies), which can quote values of hidden columns, so it isn't read on a connection with "
      "hidden columns; describe_table (and get_ddl or schema_dump) give them with those values masked, list_tables "
      "the names.");
}

std::optional<AppError> catalog_text_refusal(const std::vector<PolicyToken>& tokens,
                                             const std::vector<std::string>& words) {
  if (auto refusal = statement_form_refusal(tokens)) return refusal;
  for (const std::string& word : words) {
    if (listed(kPostgresTextCatalogs, word) || listed(kNameTypes, word) || listed(kSqliteSchemaTables, word)) {
      return catalog_text_error(word);
    }
    if (word.starts_with("pragma_") && !listed(kReadablePragmas, word)) return catalog_text_error(word);
  }
  if (auto refusal = qualified_refusal(tokens, words)) return refusal;
  // The schema's name inside a literal or a comment, where no token shows it.
  if (std::ranges::binary_search(words, std::string("information_schema"))) {
    const bool as_token =
        std::ranges::any_of(tokens, [](const PolicyToken& t) { return t.word && t.text == "information_schema"; });
    if (!as_token) return catalog_text_error("information_schema");
  }
  return std::nullopt;
}

bool is_postgres_name_type(std::string_view type) { return listed(kNameTypes, type); }

bool is_readable_postgres_catalog(std::string_view relation) { return postgres_catalog(relation) != nullptr; }

bool is_readable_postgres_catalog_column(std::string_view relation, std::string_view column) {
  const CatalogColumns* catalog = postgres_catalog(relation);
  return catalog != nullptr && std::ranges::find(catalog->columns, column) != catalog->columns.end();
}

}  // namespace pelmar
