// The check of the hand-written conditions of the data grid's filters: one
// condition, no statement, nothing that reads differently per server
// setting, no function with effects, and a read once wrapped in a SELECT.
// Pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class Engine;

inline constexpr std::size_t kFilterConditionMaxChars = 4000;

// A read check of one query text: nothing when it may run, otherwise the
// refusal. A refusal caused by a function names it between “ and ”; a
// refusal of a kind of construct ends in "aren't allowed in the assistant's
// queries.".
using ReadStartCheck = std::function<std::optional<std::string>(std::string_view sql, Engine engine)>;

// The stand-in read check used until the assistant's own is handed in: the
// statements must begin with a read keyword, and neither a refused construct
// of the read-only guard nor a function that reads server files or sleeps
// may appear (matched as words of the raw text).
std::optional<std::string> basic_read_start_check(std::string_view sql, Engine engine);

// Nothing when the condition may be used in a grid filter; otherwise the
// refusal text.
std::optional<std::string> check_filter_condition(std::string_view condition, Engine engine);
std::optional<std::string> check_filter_condition(std::string_view condition, Engine engine,
                                                  const ReadStartCheck& read_check);

}  // namespace pelmar
