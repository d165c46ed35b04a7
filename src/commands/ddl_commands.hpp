// The table designer's schema changes: preview_ddl shows the one statement
// an operation becomes, apply_ddl runs it behind the write guard with an
// audit record. Part of application_commands().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ddl/ddl_op.hpp"
#include "dispatch/command.hpp"

namespace pelmar {

class SqlDriver;

std::vector<CommandSpec> ddl_commands();

// The `op` argument of a command, read by the operation's own reader.
struct DdlOpArg {
  using Value = DdlOp;
  std::string_view key;
  Expected<DdlOp, std::string> obtain(const CallContext& call) const;
};

// MySQL restates a column to change its comment: the operation takes the
// column's present definition from the live structure.
Result<void> complete_mysql_column_comment(DdlOp::SetColumnComment& op, SqlDriver& driver);

}  // namespace pelmar
