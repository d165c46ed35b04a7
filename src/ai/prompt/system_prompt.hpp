// The system prompt a new agent session gets once for a connection: who the
// assistant is, the connection and its SQL dialect, how to use the tools,
// what the app offers, the user's definitions and a schema summary. Pure
// text building that never fails; the facts come from the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/server_info.hpp"

namespace pelmar {

enum class Engine;
struct ConnectionConfig;
struct TableInfo;
struct TableComments;

struct PromptInputs {
  std::string today_line;
  std::vector<std::string> features;  // rendered entries of feature_table()
  // Given (even empty), it replaces the configured database.
  std::optional<std::string> chat_database;
  std::optional<ServerVersion> server_version;
  std::optional<std::string> schema_summary;
  std::optional<std::string> definitions;  // the user's glossary
};

std::string system_prompt(const ConnectionConfig& config, const PromptInputs& inputs);

// The engine's bullets of the "How to work" list, each starting "\n- ";
// empty for Redis.
std::string engine_notes(Engine engine);

// Table by table up to 300 tables, per-schema counts above; never longer
// than `limit` bytes.
std::string schema_summary_text(const std::vector<TableInfo>& tables, const std::vector<TableComments>& columns,
                                std::size_t limit);

// The app's features as the prompt lists them, shortcuts written with ⌘.
const std::vector<std::string>& feature_table();

// ⌘K / ⌘⇧S become Ctrl+K / Ctrl+Shift+S in Windows style.
std::vector<std::string> render_shortcuts(const std::vector<std::string>& texts, bool windows_style);

}  // namespace pelmar
