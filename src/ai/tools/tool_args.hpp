// The assistant tools' argument records and the one reader that fills them
// from a tool call's arguments (an object, or an array read by position).
// Each record describes its fields once (ArgShape); a failure is the
// queryError "invalid arguments: " and the reason, in the reader's fixed
// wordings, before anything is read from a database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/app_error.hpp"

namespace pelmar {

enum class ArgKind : std::uint8_t {
  string,
  boolean,
  i64,
  u64,
  u32,
  u8,
  string_array,
  json_array,
  any,
  record,
  record_array,
  object  // a JSON object of any members, taken as it is
};
enum class ArgPresence : std::uint8_t { required, optional, defaulted };

struct ArgShape;

struct ArgField {
  std::string_view key;
  ArgKind kind;
  ArgPresence presence;
  const ArgShape* nested = nullptr;  // record and record_array only
};

struct ArgShape {
  std::string_view type_name;  // "SqlArgs": messages say "struct SqlArgs"
  std::span<const ArgField> fields;
};

// One value per field in declaration order: absent for an optional field
// without a value, the default for a defaulted one. Nested records come as
// arrays of their own values.
using ArgValues = std::vector<std::optional<nlohmann::json>>;

Result<ArgValues> read_tool_args(const ArgShape& shape, const nlohmann::json& arguments);

// The reader's description of a JSON value in its messages ("null",
// "integer `-1`", "string \"a\\n\"", "map", ...).
std::string describe_arg_value(const nlohmann::json& value);

struct SqlArgs {
  std::string sql;
  static const ArgShape& shape();
  static SqlArgs from(ArgValues values);
};

struct SearchArgs {
  std::string query;
  static const ArgShape& shape();
  static SearchArgs from(ArgValues values);
};

struct ExplainArgs {
  std::string sql;
  bool analyze = false;
  static const ArgShape& shape();
  static ExplainArgs from(ArgValues values);
};

struct KeyArgs {
  std::string key;
  static const ArgShape& shape();
  static KeyArgs from(ArgValues values);
};

struct ScanArgs {
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint32_t> count;
  static const ArgShape& shape();
  static ScanArgs from(ArgValues values);
};

struct ChartArgs {
  std::string title;
  std::string sql;
  nlohmann::json spec;
  std::optional<std::string> description;
  static const ArgShape& shape();
  static ChartArgs from(ArgValues values);
};

struct SheetArgs {
  std::string name;
  std::optional<std::string> sql;
  std::optional<std::vector<nlohmann::json>> columns;
  std::optional<std::vector<nlohmann::json>> rows;
  static const ArgShape& shape();
  static SheetArgs from(ArgValues values);
};

struct BookArgs {
  std::string title;
  std::vector<SheetArgs> sheets;
  static const ArgShape& shape();
  static BookArgs from(ArgValues values);
};

struct DiffArgs {
  std::optional<std::string> source;
  std::string target;
  bool include_drops = false;
  static const ArgShape& shape();
  static DiffArgs from(ArgValues values);
};

struct DocArgs {
  std::string title;
  std::string markdown;
  static const ArgShape& shape();
  static DocArgs from(ArgValues values);
};

// The record R read from the arguments, which are left untouched.
template <class R>
Result<R> parse_tool_args(const nlohmann::json& arguments) {
  auto values = read_tool_args(R::shape(), arguments);
  if (!values) return fail(std::move(values).error());
  return R::from(std::move(*values));
}

}  // namespace pelmar
