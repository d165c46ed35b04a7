// The textual gate in front of every statement the assistant runs or
// measures: one statement, starting directly with a read keyword, without
// the constructs and words that reach outside a read-only transaction. It
// reads the raw text (strings and comments included) and says so in its
// refusals, which name what to write instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class Engine;
struct StatementAnalysis;

// Nothing when the text may run as the assistant's single read statement,
// else the refusal text. `analysis`: the text's on `engine`, when the
// caller made one; the text is then not read again.
std::optional<std::string> check_read_start(std::string_view sql, Engine engine,
                                            const StatementAnalysis* analysis = nullptr);

}  // namespace pelmar
