// The argument records of the server tools, read with parse_tool_args
// before anything is read from the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_args.hpp"

namespace pelmar {

struct SessionsArgs {
  bool include_idle = false;
  static const ArgShape& shape();
  static SessionsArgs from(ArgValues values);
};

struct LimitArgs {
  std::optional<std::int64_t> limit;
  static const ArgShape& shape();
  static LimitArgs from(ArgValues values);
};

// Only whether a table was named; the resolution reads `table` and `schema` again.
struct TableArg {
  std::optional<std::string> table;
  static const ArgShape& shape();
  static TableArg from(ArgValues values);
};

struct QueryArg {
  std::optional<std::string> query;
  static const ArgShape& shape();
  static QueryArg from(ArgValues values);
};

struct RefArgs {
  std::string term;
  std::optional<std::int64_t> limit;
  static const ArgShape& shape();
  static RefArgs from(ArgValues values);
};

struct ObjArgs {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::string> kind;
  static const ArgShape& shape();
  static ObjArgs from(ArgValues values);
};

// `table` and `schema` are read apart, by the table resolution.
struct ProfileArgs {
  std::string column;
  static const ArgShape& shape();
  static ProfileArgs from(ArgValues values);
};

struct HypoArgs {
  std::string sql;
  std::vector<std::string> columns;
  std::optional<std::string> using_method;
  static const ArgShape& shape();
  static HypoArgs from(ArgValues values);
};

}  // namespace pelmar
