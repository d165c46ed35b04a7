// What the routine dialog reads and gets back: a stored routine's signature
// and the answer of one run of its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/catalog_details.hpp"
#include "records/record_fields.hpp"

namespace pelmar {

struct RoutineParam {
  std::optional<std::string> name;  // null when the catalog gives none or only white space
  std::string data_type;
  std::string mode;  // IN, OUT, INOUT, VARIADIC or TABLE (MySQL: its own mode, upper-cased)
  bool has_default = false;

  static constexpr std::string_view kRecordName = "RoutineParam";
  // Ties each JSON key to its member, so the C++ name data_type can differ from the key dataType.
  // A new member needs an entry here as well to get a key.
  static constexpr auto record_fields() {
    return std::tuple{
        record::optional("name", &RoutineParam::name), record::required("dataType", &RoutineParam::data_type),
        record::required("mode", &RoutineParam::mode), record::required("hasDefault", &RoutineParam::has_default)};
  }
  // Compares member by member, so a parameter without a name differs from one whose name is an
  // empty string.
  bool operator==(const RoutineParam&) const = default;
};

// returns and returns_rows are stored independently; nothing in the type derives one from the
// other, so code that fills a signature sets both.
struct RoutineSignature {
  std::vector<RoutineParam> params;
  std::optional<std::string> returns;
  bool returns_rows = false;

  static constexpr std::string_view kRecordName = "RoutineSignature";
  static constexpr auto record_fields() {
    return std::tuple{record::required("params", &RoutineSignature::params),
                      record::optional("returns", &RoutineSignature::returns),
                      record::required("returnsRows", &RoutineSignature::returns_rows)};
  }
  bool operator==(const RoutineSignature&) const = default;
};

// Cells are nlohmann::json, so one row can hold numbers, text and null side by side. Neither this
// type nor RoutineRun defines operator==, unlike the signature types, so tests can't compare them
// directly.
struct RoutineResultSet {
  std::vector<ColumnBrief> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  bool truncated = false;

  static constexpr std::string_view kRecordName = "RoutineResultSet";
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &RoutineResultSet::columns),
                      record::required("rows", &RoutineResultSet::rows),
                      record::required("truncated", &RoutineResultSet::truncated)};
  }
};

// One call can yield several result sets, and truncated belongs to each of them, so one may be cut
// while another is complete.
struct RoutineRun {
  std::vector<RoutineResultSet> results;
  std::vector<std::string> messages;
  // Unsigned, so a count of -1 from a driver must be handled before it is stored here: it would
  // turn into 18446744073709551615.
  std::uint64_t affected_rows = 0;
  std::uint64_t elapsed_ms = 0;

  static constexpr std::string_view kRecordName = "RoutineRun";
  static constexpr auto record_fields() {
    return std::tuple{record::required("results", &RoutineRun::results),
                      record::required("messages", &RoutineRun::messages),
                      record::required("affectedRows", &RoutineRun::affected_rows),
                      record::required("elapsedMs", &RoutineRun::elapsed_ms)};
  }
};

}  // namespace pelmar
