// What the data copy and compare benchmarks share: the tables they name.
#pragma once

#include <string>

#include "pg_bench.hpp"
#include "records/table_identity.hpp"

namespace pelmar::bench {

inline TableInfo table_in_public(const std::string& name) { return {"public", name, TableKind::table}; }

}  // namespace pelmar::bench
