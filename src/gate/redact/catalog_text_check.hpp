// Catalog reads on a connection that hides columns. The schema's own texts
// (defaults, checks, index predicates and names, comments, policies, view,
// trigger and routine bodies) can quote hidden values, and an agent gets
// them masked only through the schema tools; a statement may read only the
// catalog relations known to carry none of them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

struct PolicyToken;

// The refusal naming the tool that gives the masked form.
AppError catalog_text_error(std::string_view name);

// Over the statement's tokens and sorted word set (statement_check.hpp):
// information_schema, MariaDB's system schemas, SQLite's schema tables and
// pragmas, SHOW and DESCRIBE forms, PostgreSQL's text-holding catalogs and
// casts to its name types are refused unless listed as known safe.
std::optional<AppError> catalog_text_refusal(const std::vector<PolicyToken>& tokens,
                                             const std::vector<std::string>& words);

// PostgreSQL's plan: whether a catalog relation may be read at all, and
// whether one of its columns may (both on lower-case names).
bool is_readable_postgres_catalog(std::string_view relation);
bool is_readable_postgres_catalog_column(std::string_view relation, std::string_view column);
// A type whose output is an object's name (regclass and its kin).
bool is_postgres_name_type(std::string_view type);

}  // namespace pelmar
