// Whether a SQL Server batch is a data change: its first real statement,
// after DECLARE/SET preambles and a WITH list of common table expressions,
// is INSERT, UPDATE, DELETE or MERGE. The SQL Server session sends such a
// batch as sp_executesql and reports its row counts instead of rows.
// A byte scan of its own, so that the text alone decides. Pure.
#pragma once

#include <string_view>

namespace pelmar {

bool is_dml_batch(std::string_view sql);

}  // namespace pelmar
