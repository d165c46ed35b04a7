// Fuzz target of the grid's text readers and statement builders: any text as
// a filter's column and value must give a refusal or one single statement
// under every lexical reading of the engine (unless the filter is raw), and
// the EXPLAIN, enum, binary and column-type readers must never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/mod/changeset.hpp"
#include "drivers/mod/column_type_details.hpp"
#include "drivers/mod/explain_options.hpp"
#include "drivers/mod/grid_page.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "records/table_identity.hpp"
#include "records/table_structure.hpp"
#include "sql_text/statement_analysis.hpp"
#include "sql_text/statement_scan.hpp"

namespace {

constexpr pelmar::Engine kEngines[] = {pelmar::Engine::mysql, pelmar::Engine::postgres, pelmar::Engine::sqlite,
                                       pelmar::Engine::mssql};
constexpr std::size_t kFilterOps = 15;  // every operator but raw

void check_page_query(std::uint8_t selector, std::string_view text) {
  const pelmar::Engine engine = kEngines[selector % std::size(kEngines)];
  const auto op = static_cast<pelmar::FilterOp>((selector / std::size(kEngines)) % kFilterOps);
  pelmar::FetchOptions options;
  options.limit = 10;
  options.filters.push_back(pelmar::RowFilter{std::string(text), op, std::string(text)});
  options.sort = pelmar::Sort{std::string(text), true};
  const pelmar::TableInfo table{std::string(text), std::string(text), pelmar::TableKind::table};
  auto query = pelmar::build_page_query(engine, table, options, {std::string(text)}, (selector & 0x80) != 0);
  if (!query) return;
  for (const pelmar::LexMode& mode : pelmar::lex_modes(engine)) {
    const pelmar::ScannedSql scanned = pelmar::scan_sql(query->sql, mode);
    if (pelmar::split_statements(scanned.normalized).size() != 1) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  check_page_query(data[0], text);
  (void)pelmar::parse_explain_options(text);
  (void)pelmar::build_explain(text);
  (void)pelmar::code_facts_of(text, pelmar::Engine::postgres);
  (void)pelmar::parse_enum_type(text);
  (void)pelmar::decode_binary_text(text);
  (void)pelmar::is_plain_column_type(text);
  pelmar::StructColumn column;
  column.data_type = std::string(text);
  column.extra = std::string(text);
  pelmar::identity_kind(column);
  return 0;
}
