// Index fixes: one reviewed statement per proposed fix (drop an index, or
// create one on a foreign key's columns), every name checked against the
// live catalog and quoted, every statement passed through a check of its
// own. Nothing here runs any of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"

namespace pelmar {

enum class Engine;
struct IndexFix;
struct TableInfo;
struct TableStructure;

// "ix_<table>_<columns>" lower-cased, every other character than an ASCII
// letter or digit made "_", runs of "_" collapsed, cut at 60 characters,
// trailing "_" removed.
std::string index_fix_name(std::string_view table, const std::vector<std::string>& columns);

// The statement unchanged when it is one statement made only of the words
// and punctuation of an index script outside its quoted parts.
Result<std::string> check_index_script(std::string statement, Engine engine);

// The statements of the fixes, in order, for the table as the catalog lists
// it; the first failing fix fails them all.
Result<std::vector<std::string>> index_fix_statements(Engine engine, const TableInfo& table,
                                                      const TableStructure& structure,
                                                      const std::vector<IndexFix>& fixes);

}  // namespace pelmar
