// What text an audit record keeps: statements without literal values,
// errors without quoted or parenthesised values, parameter names without
// values, secrets masked, every free text within a byte limit and clipped in
// one visible form. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/audit_event.hpp"
#include "audit/audit_records.hpp"

namespace pelmar::audit {

inline constexpr std::size_t kSqlLimit = 16384;
inline constexpr std::size_t kErrorLimit = 2048;
inline constexpr std::size_t kDetailLimit = 2048;
inline constexpr std::size_t kParamNameLimit = 64;
inline constexpr std::size_t kClientNameChars = 48;

// The secret masking of the assistant safety policy, which every free text
// of a record passes. The policy layer installs its own functions at set-up;
// until it does, texts pass unchanged.
struct AuditMasking {
  using Mask = std::string (*)(std::string_view);
  static std::string keep_text(std::string_view text) { return std::string(text); }
  Mask mask_secrets = &keep_text;      // secret-looking parts replaced
  Mask mask_sql_secrets = &keep_text;  // literal values removed, then mask_secrets
};

std::string audit_statement_text(std::string_view sql, const AuditMasking& masking);
std::string audit_detail_text(std::string_view text, const AuditMasking& masking);
std::string audit_error_text(std::string_view error, const AuditMasking& masking);
// "id=?, email=?": names clipped at 64 bytes, values never written.
std::string audit_param_list(const std::vector<std::pair<std::string, std::string>>& params);

// The most bytes the line of the event's record can take, its error and
// outcome not known yet: asked for before the action runs, so its sizes
// only, each text at most as long as masking, clipping and escaping make it.
std::size_t audit_record_room(const AuditEvent& event);

// The record of an event that ran: seq, prev and hash are left for the chain.
Record build_audit_record(const AuditEvent& event, std::chrono::system_clock::time_point now, std::uint64_t duration_ms,
                          AuditOutcome outcome, std::optional<std::uint64_t> rows, std::optional<std::string> error,
                          const AuditMasking& masking);

}  // namespace pelmar::audit

namespace pelmar {

// The text when it fits in `max_bytes`; otherwise its longest head of at
// most `max_bytes` ending on a character boundary, then " …[", the number of
// bytes cut and " more bytes]".
std::string clip_with_more_bytes(std::string_view text, std::size_t max_bytes);
// The first `count` letters, digits, spaces, "-", "." and "_"; other characters dropped, not counted.
std::string sanitize_name_chars(std::string_view text, std::size_t count);
// An outside client's label: sanitized to 48 characters, trimmed; "unknown" when nothing is left.
std::string clip_client_name(std::string_view name);

// One Redis command as the log keeps it: the command word, then the key
// and "?" for each further word; only the subcommand of acl, config and
// client, nothing of auth, hello and migrate.
std::string audit_redis_command(const std::vector<std::string>& words);
// The word as it stands, or a JSON string when it is empty or holds white
// space, a control character or a double quote.
std::string quote_redis_word(std::string_view word);

}  // namespace pelmar
