// One hit of a search through the definitions of schema objects.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_fields.hpp"
#include "records/table_identity.hpp"

namespace pelmar {

struct DefinitionMatch {
  DbObject object;
  std::vector<std::string> lines;  // at most five, each "{line number}: {excerpt}"

  static constexpr std::string_view kRecordName = "DefinitionMatch";
  static constexpr auto record_fields() {
    return std::tuple{record::required("object", &DefinitionMatch::object),
                      record::required("lines", &DefinitionMatch::lines)};
  }
  bool operator==(const DefinitionMatch&) const = default;
};

}  // namespace pelmar
