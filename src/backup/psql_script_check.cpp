#include "backup/psql_script_check.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace pelmar {

namespace {

std::string_view rest_after(std::string_view line, std::size_t at) {
  return trim_ascii_space(line.substr(std::min(at, line.size())));
}

// The client command on the line that reaches another program, if any.
std::optional<std::string> program_command(std::string_view line) {
  for (std::size_t at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 1)) {
    std::size_t end = at + 1;
    if (end < line.size() && line[end] == '\\') {
      at = end;  // the "\\" separator
      continue;
    }
    if (end < line.size() && line[end] == '!') return std::string("\\!");
    while (end < line.size() && is_ascii_letter(line[end])) ++end;
    const std::string word = ascii_lowered(line.substr(at + 1, end - at - 1));
    const std::string_view argument = rest_after(line, end);
    if ((word == "o" || word == "out" || word == "g" || word == "gx" || word == "w" || word == "write") &&
        argument.starts_with('|'))
      return "\\" + word + " |";
    if (word == "copy" && ascii_lowered(argument).find("program") != std::string::npos)
      return std::string("\\copy … program");
    if (word == "e" || word == "edit" || word == "ef" || word == "ev") return "\\" + word;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_psql_script(const std::filesystem::path& script) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return fail(AppError::query("The restore file couldn't be read."));
  std::string line;
  std::uint64_t number = 0;
  bool copy_data = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Rows of a COPY … FROM stdin block are data, not commands.
    if (copy_data) {
      copy_data = line != "\\.";
      continue;
    }
    if (auto command = program_command(line)) {
      return fail(AppError::query("Line " + std::to_string(number) + " of the restore file runs " + *command +
                                  ", which starts a shell or another program: remove it and restore again."));
    }
    const std::string_view trimmed = trim_ascii_space(line);
    copy_data = starts_with_ignoring_ascii_case(trimmed, "COPY ") && trimmed.ends_with("FROM stdin;");
  }
  if (in.bad()) return fail(AppError::query("The restore file couldn't be read."));
  return {};
}

}  // namespace pelmar
