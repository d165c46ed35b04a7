// The arguments of the assistant's proposal tool. Its placeholder values are
// JSON values held by value, so this header needs the whole JSON library and
// stays apart from records/request_options.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record_fields.hpp"
#include "records/request_options.hpp"

namespace pelmar {

struct ProposeArgs {
  std::string title;
  std::optional<std::string> sql;
  std::optional<std::string> explanation;
  std::optional<std::string> target_connection;  // id or name
  std::optional<std::vector<StepArg>> steps;
  std::optional<std::string> rollback_sql;
  std::optional<std::string> verify_sql;
  std::optional<std::map<std::string, nlohmann::json>> params;  // values for :name placeholders

  static constexpr std::string_view kRecordName = "ProposeArgs";
  static constexpr auto record_fields() {
    return std::tuple{record::required("title", &ProposeArgs::title),
                      record::optional("sql", &ProposeArgs::sql),
                      record::optional("explanation", &ProposeArgs::explanation),
                      record::optional("target_connection", &ProposeArgs::target_connection).also("targetConnection"),
                      record::optional("steps", &ProposeArgs::steps),
                      record::optional("rollback_sql", &ProposeArgs::rollback_sql).also("rollbackSql"),
                      record::optional("verify_sql", &ProposeArgs::verify_sql).also("verifySql"),
                      record::optional("params", &ProposeArgs::params)};
  }
  bool operator==(const ProposeArgs&) const = default;
};

}  // namespace pelmar
