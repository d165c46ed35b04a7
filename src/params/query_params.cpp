/*
 * Turns a statement and the parameter inputs into the text a client binds, with the values in
 * binding order. bind_params takes the placeholders from the analysis, resolves each distinct name
 * to one checked value, lets rewrite build the new text, and then analyses that text again.
 * Failures return before any partial result leaves. The functions share no state.
 */
#include "params/query_params.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "params/param_values.hpp"
#include "records/connection_config.hpp"
#include "records/query_records.hpp"
#include "sql_text/statement_scan.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kAmbiguous =
    "The parameters in this statement can't be located unambiguously: a string or comment in it reads differently "
    "depending on server settings (backslash escapes, ANSI quotes). Remove the ambiguity or write the values in.";

// Names starting with "?" or "$" already carry their sign; others come bare. On SQL Server a
// placeholder written :x is therefore shown, and looked up, as @x.
std::string display_name(const std::string& name, Engine engine) {
  if (name.starts_with('?') || name.starts_with('$')) return name;
  return (engine == Engine::mssql ? "@" : ":") + name;
}

// The passes run in order: exact, ignoring case, then without the sign. Within a pass the first
// input wins. The pointer leads into `params` and lasts only as long as that vector. `display`
// must not be empty, since its first character is cut off.
const ParamInput* find_param(const std::vector<ParamInput>& params, std::string_view display) {
  for (const ParamInput& param : params) {
    if (param.name == display) return &param;
  }
  for (const ParamInput& param : params) {
    if (equals_ignoring_ascii_case(param.name, display)) return &param;
  }
  // The command line names parameters without their sign (`--param low=2` for :low, `1=x` for $1).
  const std::string_view bare = display.substr(1);
  for (const ParamInput& param : params) {
    if (equals_ignoring_ascii_case(param.name, bare)) return &param;
  }
  return nullptr;
}

// "p" followed by one or more digits: the names the SQL Server client sends
// parameters as.
bool is_client_parameter_name(std::string_view name) {
  // The length test comes first, so a lone "p" is no match and name[0] is never read from an empty
  // name.
  return name.size() > 1 && name[0] == 'p' &&
         std::all_of(name.begin() + 1, name.end(), [](char byte) { return is_ascii_digit(byte); });
}

// Placeholders must be in text order, with offsets into this very `sql`. `values` must arrive
// empty, because numbering starts from its size.
std::string rewrite(std::string_view sql, Engine engine, const std::vector<Placeholder>& placeholders,
                    const std::map<std::string, ParamValue>& values_by_name, std::vector<ParamValue>& values) {
  std::string out;
  out.reserve(sql.size() + placeholders.size() * 4);
  std::map<std::string, std::size_t> positions;
  std::size_t copied = 0;
  for (const Placeholder& placeholder : placeholders) {
    // `end` is one past the placeholder: with {4, 6} and {15, 18} the copied pieces are 0 to 4, 6
    // to 15 and 18 onwards.
    out.append(sql.substr(copied, placeholder.start - copied));
    copied = placeholder.end;
    const ParamValue& value = values_by_name.at(placeholder.name);
    // A bare "?" is matched by position alone, so a name used twice needs its value twice.
    if (engine == Engine::mysql || engine == Engine::sqlite) {
      out.push_back('?');
      values.push_back(value);
      continue;
    }
    // A NULL goes into the text and takes no number, so the numbers of the other parameters stay
    // without gaps.
    if (engine == Engine::postgres && std::holds_alternative<ParamNull>(value)) {
      out.append("NULL");
      continue;
    }
    // The position is worked out before the value is added, so the first is 1. A repeated name
    // keeps its stored position and adds no value: ":x … :x" becomes "$1 … $1".
    auto [position, inserted] = positions.try_emplace(placeholder.name, values.size() + 1);
    if (inserted) values.push_back(value);
    out.append((engine == Engine::postgres ? "$" : "@P") + std::to_string(position->second));
  }
  out.append(sql.substr(copied));
  return out;
}

Result<std::vector<Placeholder>> locatable_placeholders(const StatementAnalysis& analysis) {
  // A missing list means the readings disagree; an empty list means there are no parameters.
  if (!analysis.placeholders) return fail(AppError::query(std::string(kAmbiguous)));
  return *analysis.placeholders;
}

}  // namespace

Result<std::vector<Placeholder>> params_locatable(std::string_view sql, Engine engine) {
  return locatable_placeholders(analyse_statement(sql, engine));
}

Result<BoundStatement> bind_params(std::string_view sql, const StatementAnalysis& analysis,
                                   const std::vector<ParamInput>& params) {
  auto placeholders = locatable_placeholders(analysis);
  if (!placeholders) return fail(std::move(placeholders).error());
  // Unused inputs are ignored here, and the SQL Server name check below is skipped because nothing
  // will be sent as @Pn.
  if (placeholders->empty()) return BoundStatement{std::string(sql), {}, analysis};
  const Engine engine = analysis.engine;
  if (engine == Engine::mssql) {
    const BatchVariables batch = scan_batch_variables(sql, code_masks(sql, engine).front());
    for (const std::string& name : batch.declared) {
      if (is_client_parameter_name(name)) {
        return fail(AppError::query(fmt::format(
            "This batch declares @{}, a name parameters are sent as. Rename the variable to use parameters here.",
            name)));
      }
    }
  }
  std::map<std::string, ParamValue> values_by_name;
  for (const Placeholder& placeholder : *placeholders) {
    // Checking each name once, in text order, makes the earliest bad parameter the one reported.
    if (values_by_name.contains(placeholder.name)) continue;
    const std::string display = display_name(placeholder.name, engine);
    const ParamInput* param = find_param(params, display);
    if (param == nullptr) return fail(AppError::query(fmt::format("No value for parameter {}.", display)));
    auto value = check_param_values(*param, display);
    if (!value) return fail(std::move(value).error());
    values_by_name.emplace(placeholder.name, std::move(*value));
  }
  BoundStatement bound;
  // Every placeholder name has a value by now, which the at() lookup in rewrite relies on.
  bound.sql = rewrite(sql, engine, *placeholders, values_by_name, bound.values);
  bound.analysis = analyse_statement(bound.sql, engine);
  // This depends on the order of the StatementClass enumerators: an equal or higher class passes,
  // a lower one fails.
  if (bound.analysis.code.statement_class < analysis.code.statement_class) {
    return fail(AppError::internal("binding parameters changed how this statement is classified; it was not run"));
  }
  return bound;
}

Result<BoundStatement> bind_params(std::string_view sql, Engine engine, const std::vector<ParamInput>& params) {
  return bind_params(sql, analyse_statement(sql, engine), params);
}

}  // namespace pelmar
