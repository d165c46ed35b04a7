/*
 * Checks the two routine signature helpers that need no session: turning a PostgreSQL argument row
 * into a parameter, and picking the parameters that a call passes.
 */
#include "drivers/catalog/code/routine_signature.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

using Json = nlohmann::json;

// A row's name and mode cells as JSON, so that a case can also hold null, with the name and mode
// they must give.
struct PgParamCase {
  Json name;
  Json mode;
  std::optional<std::string> expected_name;
  std::string expected_mode;
};

TEST(ReadPgRoutineParam, NamesAndModeLetters) {
  const std::vector<PgParamCase> cases = {
      {"a", "i", "a", "IN"},
      {"b", "o", "b", "OUT"},
      {"c", "b", "c", "INOUT"},
      {"rest", "v", "rest", "VARIADIC"},
      {"col", "t", "col", "TABLE"},
      {"", "i", std::nullopt, "IN"},
      {" \t\u3000", "o", std::nullopt, "OUT"},  // ideographic space is white space too
      {Json(), Json(), std::nullopt, "IN"},
      {"x", "io", "x", "IN"},
      {"x", "", "x", "IN"},
      {"x", "z", "x", "IN"},
      {" x ", "O", " x ", "IN"},  // the name as read; letters are exact
  };
  for (const PgParamCase& test : cases) {
    // Ordinal and type stay fixed; only name and mode vary. The default flag must stay false
    // because a single row doesn't carry it.
    const RoutineParam param = read_pg_routine_param({Json(1), Json("integer"), test.name, test.mode});
    EXPECT_EQ(param.name, test.expected_name) << test.name.dump();
    EXPECT_EQ(param.mode, test.expected_mode) << test.mode.dump();
    EXPECT_EQ(param.data_type, "integer");
    EXPECT_FALSE(param.has_default);
  }
}

// A row cut off after the ordinal must read like one with null cells, not fail.
TEST(ReadPgRoutineParam, MissingTypeCellIsEmpty) {
  const RoutineParam param = read_pg_routine_param({Json(1)});
  EXPECT_EQ(param.data_type, "");
  EXPECT_EQ(param.name, std::nullopt);
  EXPECT_EQ(param.mode, "IN");
}

TEST(InputParamPositions, OnlyExactInputModes) {
  auto with_modes = [](std::vector<std::string> modes) {
    std::vector<RoutineParam> params;
    for (std::string& mode : modes) params.push_back(RoutineParam{std::nullopt, "int", std::move(mode), false});
    return params;
  };
  // Positions refer to the full list, so the skipped OUT and TABLE leave gaps: 0, 2, 4.
  EXPECT_EQ(input_param_positions(with_modes({"IN", "OUT", "INOUT", "TABLE", "VARIADIC"})),
            (std::vector<std::size_t>{0, 2, 4}));
  // Neither lower case nor a leading space is forgiven, so callers must supply the exact words.
  EXPECT_EQ(input_param_positions(with_modes({"in", "OUT", " IN"})), std::vector<std::size_t>{});
  EXPECT_EQ(input_param_positions({}), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace pelmar
