// The reply of ai_reread: the first result set of a statement read again
// for a table or chart block of the assistant's panel.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record_fields.hpp"

namespace pelmar {

struct RereadReply {
  std::vector<nlohmann::json> columns;            // as the read gives them
  std::vector<std::vector<nlohmann::json>> rows;  // at most the row cap
  bool truncated = false;
  std::uint64_t elapsed_ms = 0;

  static constexpr std::string_view kRecordName = "RereadReply";
  static constexpr auto record_fields() {
    return std::tuple{record::required("columns", &RereadReply::columns), record::required("rows", &RereadReply::rows),
                      record::required("truncated", &RereadReply::truncated),
                      record::required("elapsedMs", &RereadReply::elapsed_ms)};
  }
};

}  // namespace pelmar
