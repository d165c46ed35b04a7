// Secrets out of what the history keeps: passwords of logins and users,
// credentials in URLs and in connection strings inside literals, and the
// values of parameters named like a secret become "***". Pure functions; the
// patterns are compiled once and shared read-only, so any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct HistoryEntry;

inline constexpr std::string_view kSecretMask = "***";

// The text after the fixed passes (SQL password forms of every engine,
// URL credentials, Redis AUTH and password settings, passwords in
// connection strings inside literals); unchanged when none finds anything.
// Running it again on its own output changes nothing.
std::string scrub_secret_text(std::string_view text);

// False only when scrub_secret_text leaves the text as it is (none of its
// patterns matches it), found in one pass.
bool scrub_may_change(std::string_view text);

// The values scrub_secret_text masks in `text` (literal contents without
// their quotes, also with doubled quotes undone; bare words), each once.
std::vector<std::string> secret_values_in(std::string_view text);

// Values of at least this many bytes are masked wherever they stand; shorter
// ones only where no letter, digit or "_" touches them.
inline constexpr std::size_t kAnywhereSecretBytes = 4;

// Every occurrence of each secret replaced by the mask (short ones as above).
std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets);

// An error of a run of `statement`: scrubbed itself, and the values scrubbing
// removes from the statement masked where the error quotes them back.
std::string scrub_error_text(std::string_view error, std::string_view statement);

// `sql`, `error` (by scrub_error_text) and the parameter values scrubbed; a
// parameter whose name sounds secret has a present value replaced by the mask.
HistoryEntry scrub_history_entry(HistoryEntry entry);

}  // namespace pelmar
