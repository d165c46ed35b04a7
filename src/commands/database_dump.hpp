// The database export: the data order of the dumped tables.
#pragma once

#include <string>
#include <vector>

#include "commands/schema_dump.hpp"
#include "diff/table_order.hpp"

namespace pelmar {

// "schema.name", or the name alone without a schema.
std::string dump_table_key(const TableInfo& table);
std::vector<std::string> dump_table_keys(const std::vector<DumpTable>& tables);

// The data order of the tables. A foreign key names its table without a
// schema on some engines: it matches the key in its own (or the declaring
// table's) schema first, else the first table of that bare name.
TableOrder dump_table_order(const std::vector<DumpTable>& tables);

}  // namespace pelmar
