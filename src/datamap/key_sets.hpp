// Which column sets identify a row of a table, and which tables only join
// two others (junction tables, the middle of a many-to-many link). Pure,
// over a structure and the map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records/data_map.hpp"
#include "records/table_structure.hpp"

namespace pelmar {

struct JunctionLink {
  std::string table;
  std::string first_link;
  std::string second_link;
  bool operator==(const JunctionLink&) const = default;
};

std::vector<std::string> primary_key_columns(const std::vector<StructColumn>& columns);
// The primary key first, then unique constraints and full unique indexes
// over plain columns; each column set once.
std::vector<std::vector<std::string>> unique_key_sets(const TableStructure& structure);
// The links of the table that may be a side of a junction: declared or
// claimed, paired columns, not to itself.
std::vector<const Edge*> junction_candidate_links(const DataMap& map, const std::string& table);
// Only the tables in `structures` are judged; sorted by table, then links.
std::vector<JunctionLink> junction_links(const DataMap& map, const std::map<std::string, TableStructure>& structures);

}  // namespace pelmar
