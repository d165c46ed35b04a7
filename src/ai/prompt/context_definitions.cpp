/*
 * Joins the profile's own text and its context file into one block for the prompt, then clips the
 * result to the byte bound. A read failure becomes a sentence in that block instead of an error.
 */
#include "ai/prompt/context_definitions.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "records/assistant_profile.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// One byte over the bound, so a longer file is seen to be longer.
constexpr std::size_t kFileReadBytes = kDefinitionsBytes + 1;
// The clipped note takes 48 bytes in UTF-8, so 16336 + 48 gives exactly kDefinitionsBytes; a
// change to the note's wording changes this number.
constexpr std::size_t kClippedBytes = 16336;
constexpr std::string_view kClippedNote = "\n\u2026 (clipped: definitions are limited to 16 KB)";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string file_section(const std::string& path) {
  // Cleared so that a leftover error can't be reported as this file's. Opening a directory can
  // succeed and fail only at the read, hence the ferror check; EIO stands in when no reason was
  // set.
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  std::string contents(kFileReadBytes, '\0');
  std::size_t read = 0;
  if (file) {
    read = std::fread(contents.data(), 1, contents.size(), file.get());
    if (std::ferror(file.get()) == 0) {
      contents.resize(read);
      return "From the context file " + path + ":\n" + std::string(trim_unicode_white_space(lossy_utf8(contents)));
    }
  }
  const int error = errno == 0 ? EIO : errno;
  return "(The context file " + path + " could not be read: " + std::strerror(error) + ".)";
}

}  // namespace

std::optional<std::string> load_context_definitions(const AssistantProfile& profile) {
  std::string text(trim_unicode_white_space(profile.context_md));
  if (profile.context_file) {
    const std::string path(trim_unicode_white_space(*profile.context_file));
    if (!path.empty()) {
      if (!text.empty()) text += "\n\n";
      text += file_section(path);
    }
  }
  if (is_blank(text)) return std::nullopt;
  if (text.size() > kDefinitionsBytes) {
    text.resize(prefix_within_bytes(text, kClippedBytes).size());
    text += kClippedNote;
  }
  return text;
}

}  // namespace pelmar
