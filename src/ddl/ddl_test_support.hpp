// Test support: schema change operations built in memory.
#pragma once

#include <string>

#include "ddl/ddl_op.hpp"
#include "records/catalog_details.hpp"

namespace pelmar::test {

// Short engine names for tables of cases.
constexpr SqlEngine M = SqlEngine::mysql;
constexpr SqlEngine P = SqlEngine::postgres;
constexpr SqlEngine L = SqlEngine::sqlite;
constexpr SqlEngine S = SqlEngine::mssql;

// Takes the name first, while TableInfo wants the schema first: table_named("t", "s") stands for
// s.t.
inline TableInfo table_named(std::string name, std::optional<std::string> schema = std::nullopt,
                             TableKind kind = TableKind::table) {
  return TableInfo{std::move(schema), std::move(name), kind};
}

// is_pk leaves nullable alone, so a NOT NULL key needs both flags, as in column("id", "INT",
// false, true).
inline ColumnDef column(std::string name, std::string type, bool nullable = true, bool is_pk = false) {
  ColumnDef def;
  def.name = std::move(name);
  def.data_type = std::move(type);
  def.nullable = nullable;
  def.is_pk = is_pk;
  return def;
}

// Wraps one alternative, such as DdlOp::DropTable, deducing its type from the argument.
template <class Variant>
DdlOp op(Variant variant) {
  return DdlOp{std::move(variant)};
}

}  // namespace pelmar::test
