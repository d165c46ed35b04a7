// Secrets out of what the history keeps: passwords of logins and users,
// credentials in URLs and in connection strings inside literals, and the
// values of parameters named like a secret become "***". Pure functions; the
// patterns are compiled once and shared read-only, so any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

struct HistoryEntry;

inline constexpr std::string_view kSecretMask = "***";

// The text after the six fixed passes; unchanged when none finds anything.
// Running it again on its own output changes nothing.
std::string scrub_secret_text(std::string_view text);

// `sql`, `error` and the parameter values scrubbed; a parameter whose name
// sounds secret has a present value replaced by the mask.
HistoryEntry scrub_history_entry(HistoryEntry entry);

}  // namespace pelmar
