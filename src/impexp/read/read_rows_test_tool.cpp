// Test tool: reads an import file through read_import_rows and prints
// {"columns": [...], "rows": [[...]]} (or {"error": "..."}) as JSON, with
// "warnings" when the reader said any, so that the independent-writer checks
// can compare it with what DuckDB reads.
// Usage: read_rows_test_tool <path> [<ReadOptions JSON>]
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "impexp/read/row_source.hpp"
#include "records/record_io.hpp"

namespace {

nlohmann::json cell_json(const pelmar::ImportValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  // Decimal text: a JSON number would lose digits past 2^53 in the reader.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* number = std::get_if<double>(&value)) return *number;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  return pelmar::cell_text(value).value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: read_rows_test_tool <path> [<options JSON>]\n";
    return 2;
  }
  pelmar::ReadOptions options;
  if (argc > 2) {
    auto read = pelmar::record::read_text<pelmar::ReadOptions>(argv[2]);
    if (!read) {
      std::cerr << read.error() << "\n";
      return 2;
    }
    options = std::move(*read);
  }
  nlohmann::json out;
  auto source = pelmar::read_import_rows(argv[1], options);
  if (!source) {
    std::cout << nlohmann::json{{"error", source.error().message}}.dump() << "\n";
    return 0;
  }
  out["columns"] = (*source)->columns();
  out["rows"] = nlohmann::json::array();
  while (true) {
    auto rows = (*source)->next_batch(5000);
    if (!rows) {
      out["error"] = rows.error().message;
      break;
    }
    if (rows->empty()) break;
    for (const pelmar::ImportRow& row : *rows) {
      nlohmann::json cells = nlohmann::json::array();
      for (const pelmar::ImportValue& value : row) cells.push_back(cell_json(value));
      out["rows"].push_back(std::move(cells));
    }
  }
  if (auto warnings = (*source)->warnings(); !warnings.empty()) out["warnings"] = std::move(warnings);
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
