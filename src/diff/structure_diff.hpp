// The structure diff: two table lists of one engine (desired, current)
// compared into plan items for tables, columns, keys, constraints, indexes
// and foreign keys, with their up and down statements, risks and warnings.
// Pure computation on data already read: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/expected.hpp"
#include "records/schema_records.hpp"

namespace pelmar {

using QuoteIdent = std::string (*)(std::string_view);

// `translated`: the desired tables were translated from another engine, so
// types, defaults, CHECK texts and foreign-key actions are compared by what
// they mean on the target rather than letter by letter.
std::vector<PlanItem> diff_structures(const std::vector<TableSnap>& desired, const std::vector<TableSnap>& current,
                                      SqlEngine engine, bool include_drops, bool translated = false);

// --- the name rule: byte for byte on PostgreSQL, ASCII case-insensitive elsewhere

bool same_name(std::string_view a, std::string_view b, SqlEngine engine);
bool same_name_list(SqlEngine engine, const std::vector<std::string>& a, const std::vector<std::string>& b);
// A name's key in item ids and the rank table.
std::string name_key(std::string_view name, SqlEngine engine);
std::vector<std::string> name_keys(const std::vector<std::string>& names, bool case_sensitive);
std::vector<const TableSnap*> entries_named(const std::vector<TableSnap>& tables, std::string_view name,
                                            bool case_sensitive);

// --- SQL fragment lists

std::vector<std::string> not_null_conditions(const std::vector<std::string>& columns, QuoteIdent quote);
std::vector<std::string> child_not_null_conditions(const std::vector<std::string>& columns, QuoteIdent quote);
std::vector<std::string> child_column_refs(const std::vector<std::string>& columns, QuoteIdent quote);
std::vector<std::string> parent_child_join_conditions(const std::vector<std::string>& child,
                                                      const std::vector<std::string>& parent, QuoteIdent quote);

// --- row-count queries of the risk notes

std::string count_rows_sql(const TableSnap& table, SqlEngine engine,
                           const std::optional<std::string>& condition = std::nullopt);
std::string duplicate_key_count_sql(const TableSnap& table, const std::vector<std::string>& columns, SqlEngine engine);
std::optional<std::string> orphan_count_sql(const TableSnap& table, const StructForeignKey& foreign_key,
                                            SqlEngine engine);
std::optional<std::string> check_violation_count_sql(const TableSnap& table, const StructConstraint& constraint,
                                                     SqlEngine engine);

// --- statement builders of the column diff (no trailing ";")

Expected<std::string, std::string> pg_default_statement(std::string_view qtable, std::string_view qcolumn,
                                                        SqlEngine engine,
                                                        const std::optional<std::string>& default_value);
Expected<std::string, std::string> parse_pg_identity(std::string_view identity);
Expected<std::string, std::string> pg_identity_statement(std::string_view qtable, std::string_view qcolumn,
                                                         const std::optional<std::string>& to_set,
                                                         const std::optional<std::string>& replaced);
Expected<std::string, std::string> mssql_drop_default_statement(QuoteIdent quote, std::string_view qtable,
                                                                const std::optional<std::string>& name);
Expected<std::string, std::string> mssql_add_default_statement(SqlEngine engine, QuoteIdent quote,
                                                               std::string_view qtable, std::string_view qcolumn,
                                                               std::string_view default_value, std::string_view name);

// The comparable ON DELETE / ON UPDATE action: none for a missing or NO ACTION one.
std::optional<std::string> normalize_fk_action(const std::optional<std::string>& action);

}  // namespace pelmar
