/*
 * Checks a Markdown document written by the model, counts its closed mermaid blocks and packs it
 * under a new id. Nothing is rendered or saved here: the whole Markdown goes into the ui value,
 * while the model gets back only the title and two counts. mermaid_blocks does the scan line by
 * line, using the fence helpers to find where a block opens.
 */
#include "ai/tools/document_tool.hpp"

#include <fmt/format.h>

#include "ai/tools/spreadsheet_tool.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kDocTitleChars = 120;
// 256 KB, measured in bytes, whereas the result reports characters; text outside ASCII reaches the
// limit with fewer characters.
constexpr std::size_t kMaxDocBytes = 262144;

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> markdown_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return goes only when a newline follows it; one at the very end of the text
    // stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A fence of at least three of one character.
bool is_fence(std::string_view fence) {
  // The length test has to come first, since front() on an empty view is undefined. A mixed run
  // such as "``~" is no fence.
  return fence.size() >= 3 && fence.find_first_not_of(fence.front()) == std::string_view::npos;
}

bool opens_mermaid(std::string_view rest) {
  const std::vector<std::string_view> words = white_space_words(rest);
  // Only the first word counts and its case doesn't matter, so "Mermaid" followed by other words
  // still opens a diagram.
  return !words.empty() && ascii_lowered(words.front()) == "mermaid";
}

}  // namespace

std::string_view leading_fence_chars(std::string_view line) {
  // If the line is nothing but fence characters the search gives npos, and substr then returns the
  // whole line.
  const std::size_t end = line.find_first_not_of("`~");
  return line.substr(0, end);
}

std::vector<std::string> mermaid_blocks(std::string_view markdown) {
  std::vector<std::string> blocks;
  // Holds the opening fence while inside a diagram and is empty outside one, so it is also the
  // scan's state.
  std::optional<std::string> fence;
  std::string source;
  for (const std::string_view line : markdown_lines(markdown)) {
    const std::string_view indented = trim_unicode_white_space_start(line);
    if (!fence) {
      const std::string_view opening = leading_fence_chars(indented);
      if (is_fence(opening) && opens_mermaid(indented.substr(opening.size()))) {
        fence = std::string(opening);
        source.clear();
      }
      continue;
    }
    const std::string_view closing = trim_unicode_white_space_end(indented);
    // The closing line must use the same character and be at least as long as the opening. In a
    // block opened with four backticks, a line of three is content.
    if (closing.starts_with(*fence) && closing.find_first_not_of(fence->front()) == std::string_view::npos) {
      blocks.push_back(std::move(source));
      // A moved-from string has unspecified content, so it is cleared before it is used again.
      source.clear();
      fence.reset();
      continue;
    }
    // Adds the line as written, not the trimmed one, because indentation can carry meaning in a
    // diagram such as a mindmap.
    source += line;
    source += '\n';
  }
  // A block that was never closed is left out, so it isn't counted as a diagram.
  return blocks;
}

Result<ToolCallResult> run_create_document(const Json& arguments) {
  auto args = parse_tool_args<DocArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  std::string title = clip_one_line(args->title, kDocTitleChars);
  if (title.empty()) title = "Document";
  // White space alone counts as empty, so this catches more than a zero-length string.
  if (trim_unicode_white_space(args->markdown).empty()) {
    return fail(AppError::query("The document is empty: put its content in `markdown`."));
  }
  // Whole division rounds the size down: 300000 bytes is reported as 292 KB against 256 KB.
  if (args->markdown.size() > kMaxDocBytes) {
    return fail(AppError::query(
        fmt::format("The document is too long ({} KB; at most {} KB). Shorten it or split it into several documents.",
                    args->markdown.size() / 1024, kMaxDocBytes / 1024)));
  }
  const std::size_t diagrams = mermaid_blocks(args->markdown).size();
  auto doc_id = new_uuid_v4();
  if (!doc_id) return fail(std::move(doc_id).error());
  ToolCallResult result;
  // Built before the title and the Markdown are moved into the ui value below.
  result.text =
      compact_tool_json(Json{{"characters", count_chars(args->markdown)}, {"diagrams", diagrams}, {"title", title}});
  // Copies the id, since the ui value takes the original next. Without diagrams `pending` is left
  // as it was.
  if (diagrams > 0) result.pending = *doc_id;
  result.ui = Json{{"kind", "document"},
                   {"docId", std::move(*doc_id)},
                   {"title", std::move(title)},
                   {"markdown", std::move(args->markdown)},
                   {"diagrams", diagrams}};
  return result;
}

// The size limit isn't in the description, so the model learns of it only from the error in
// run_create_document.
Json create_document_tool() {
  return tool_spec(
      "create_document",
      "Write a document the user can open full screen, open in its own window and save as a Markdown (.md) or HTML "
      "file. Use it when the user asks for a document, docs, a Markdown (.md) file, report, write-up, summary to "
      "share, README, data dictionary, runbook, design note or diagram — and whenever the answer is long, structured "
      "reference material rather than a chat reply. `markdown` is GitHub-flavoured Markdown: headings, lists, tables, "
      "code blocks. Draw diagrams as ```mermaid code blocks (Mermaid 11): erDiagram for tables and their "
      "relationships, flowchart for processes and data flows, sequenceDiagram for interactions, classDiagram, "
      "stateDiagram-v2, gantt, timeline, mindmap, pie, journey, quadrantChart, sankey-beta, xychart-beta. Keep node "
      "labels short; quote labels with special characters (A[\"Orders (paid)\"]); in erDiagram use attribute types "
      "without spaces or parentheses. Base facts on what you read with the other tools; do not invent tables, columns "
      "or numbers. The result says whether every diagram rendered; if one failed, fix it and call again with the "
      "whole document. In your reply, say in a sentence or two what the document contains — don't repeat it.",
      Json{{"title", tool_argument("string", "The document's title (also its file name)")},
           {"markdown",
            tool_argument("string",
                          "The whole document in Markdown, without the title as a heading (the app shows it)")}},
      {"title", "markdown"});
}

}  // namespace pelmar
