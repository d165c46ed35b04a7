// The team's notes and knowledge about the tables attached to a message, as
// the two blocks of the turn's attached context: people's text only inside
// pelmar_data elements, 8 KB of it at most, and on a connection that hides
// columns only the number of what was withheld.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/attachment.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct ToolContext;

struct NoteEntry {
  std::string label;
  std::string text;
};

std::vector<std::string> attached_table_ids(const std::vector<Attachment>& attachments);
std::string team_notes_context(const std::vector<NoteEntry>& entries);
std::string team_knowledge_text(const DataMap& view, const std::vector<Domain>& domains,
                                const std::vector<std::string>& table_ids);

struct TeamBlocks {
  std::optional<std::string> notes;
  std::optional<std::string> knowledge;
};

// Reads the chat's map, notes and domains only when a table is attached;
// a read that fails leaves its block out.
TeamBlocks team_blocks(const ToolContext& context, const std::vector<Attachment>& attachments);

}  // namespace pelmar
