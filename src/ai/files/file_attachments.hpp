// Files attached to a message for the assistant: told apart by their bytes
// (PNG, JPEG, GIF, WebP, PDF, UTF-8 text), checked against the size limits,
// and turned into the agent's input: content blocks for images and PDFs, and
// a text with every text file (secrets masked) in a pelmar_file element.
// The first file that breaks a rule refuses the whole message. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/expected.hpp"

namespace pelmar {

struct FileAttachment;

enum class FileKind : std::uint8_t { png, jpeg, gif, webp, pdf, text, other };

struct AttachmentBlocks {
  std::vector<nlohmann::json> blocks;  // one per image or PDF, in file order
  std::string file_text;               // empty without files
};

// The refusal is the message for the user.
Expected<AttachmentBlocks, std::string> build_attachment_blocks(const std::vector<FileAttachment>& files);

// The last path component, control characters as spaces, white space runs
// as one space, at most 120 characters; "file" when nothing is left.
std::string attachment_display_name(std::string_view name);

FileKind detect_file_kind(std::span<const std::uint8_t> bytes);
bool has_nul_byte(std::span<const std::uint8_t> bytes);

}  // namespace pelmar
