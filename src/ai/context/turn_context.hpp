// The attached context of a user's message: each attachment rendered as the
// agent may see it under the connection's policy, fenced so that no text
// inside can pose as the application's own tags, and bounded to 24 KB.
// Pure functions that never fail.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/allow/statement_reduction.hpp"
#include "gate/policy/policy_loading.hpp"
#include "gate/redact/redaction_policy.hpp"

namespace pelmar {

struct Attachment;
struct ConnectionConfig;

struct TurnContextInputs {
  RedactionPolicy policy;
  // Filled only when the policy has redact patterns; a statement without an
  // entry counts as refused.
  std::map<std::string, StatementVerdict> verdicts;
  KnownNames known_names;
  std::optional<std::string> notes;
  std::optional<std::string> team_knowledge;
  Engine engine{};
};

inline constexpr std::size_t kMaxAttachmentsSent = 8;
inline constexpr std::size_t kAttachedContextBytes = 23917;
inline constexpr std::size_t kAttachedContextWithNotesBytes = 24117;

// "{context}\n\n{message}", or the message alone when nothing is attached.
std::string prepend_attached_context(const std::vector<Attachment>& attachments, std::size_t row_limit,
                                     std::string_view message, const TurnContextInputs& inputs);
std::string clip_attached_context(const std::vector<Attachment>& attachments, std::size_t row_limit,
                                  const TurnContextInputs& inputs);
std::string render_attachment_context(const Attachment& attachment, std::size_t row_limit,
                                      const TurnContextInputs& inputs);

// The statements that need a verdict, in attachment order.
std::vector<std::string> attached_statements(const std::vector<Attachment>& attachments);

// A Markdown fence one backtick longer than any run inside (three at least).
std::string fenced_block(std::string_view text, std::string_view language);
std::string rows_as_json_lines(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t row_limit);
std::vector<std::string> result_column_labels(const std::vector<nlohmann::json>& columns);

struct RedactedRows {
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::string> note;
};
RedactedRows redact_attached_rows(const std::vector<std::vector<nlohmann::json>>& rows, std::size_t count,
                                  std::size_t row_limit, const std::vector<std::string>& column_names,
                                  const RedactionPolicy& policy);

std::string chars_from(std::string_view text, std::size_t skip, std::size_t take);
// Keeps ASCII letters, digits and " .,-_()/", at most `limit` of them.
std::string sanitize_label_chars(std::string_view text, std::size_t limit);
// A server overview's databases as "name (n bytes)", a name that looks like a secret masked.
std::vector<std::string> database_lines(const nlohmann::json& items, std::size_t limit);
// Its changed settings, a value the policy hides never in the line.
std::vector<std::string> setting_lines(const nlohmann::json& items, const RedactionPolicy& policy, std::size_t limit);
// Appends the "query" member of each item that has one as a string, in item order.
void query_texts(const std::vector<nlohmann::json>& items, std::vector<std::string>& out);
// "“name” (PostgreSQL, production)"
std::string comparison_connection_label(const ConnectionConfig& config);

}  // namespace pelmar
