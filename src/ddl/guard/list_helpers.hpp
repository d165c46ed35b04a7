// Small list and text helpers that live beside the DDL guard and serve the
// schema dump, the database export, the agent program's locator and the
// index advice. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar {

struct TableInfo;

// Tables (plain, partitioned, foreign) first, then views and materialized
// views, each in input order.
std::pair<std::vector<TableInfo>, std::vector<TableInfo>> partition_objects_by_kind(std::vector<TableInfo> objects);

// The texts that, ASCII-lower-cased, end with one of the (lower-case)
// suffixes, then the others, each in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> partition_by_suffix(
    const std::vector<std::string>& texts, const std::vector<std::string>& suffixes);

// White space runs collapsed to one space and trimmed, Unicode lower case,
// then ", " turned into ",": index definitions compared for equality.
std::string normalize_sql_fragment(std::string_view text);

}  // namespace pelmar
