// The choice of one user type override for a column carried to another
// engine, the tidying of stored overrides, and the choice between copying
// and converting tables before a cross-engine schema diff.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class SqlEngine;
struct TypeOverride;

// Trimmed, ASCII lower case, every run of white space one space.
std::string normalize_type_text(std::string_view type);

// Over the overrides in file order: `from` and `to` must be "*" or the
// engine's name; the normalized source scores 8 when it equals the full
// type, else 4 when it equals the reduced type (without collation and
// character set); naming the source engine adds 2, the target engine 1. The
// highest score wins, the later override on a tie.
std::optional<TypeOverride> best_type_override(const std::vector<TypeOverride>& overrides, SqlEngine source,
                                               SqlEngine target, std::string_view full_type,
                                               std::string_view reduced_type);

// Copies with `source` and `target` trimmed; `from` and `to` unchanged.
std::vector<TypeOverride> trim_type_overrides(const std::vector<TypeOverride>& overrides);

// The tables themselves for the same engine; otherwise `convert(tables)`,
// the schema diff's cross-engine conversion bound to its settings.
template <class Table, class Convert>
std::vector<Table> tables_for_target_engine(const std::vector<Table>& tables, SqlEngine source, SqlEngine target,
                                            Convert&& convert) {
  if (source == target) return tables;
  return convert(tables);
}

}  // namespace pelmar
