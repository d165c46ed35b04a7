// Pure helpers on paths and names shared by several subsystems: home-folder
// expansion, path comparison that can follow Windows rules (stored library
// paths may come from Windows), Windows device names and local UNC hosts, and
// the display texts of tables and file names. None fails; only expand_home
// (for the home folder) and exists_no_follow look outside their arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TableInfo;

// A leading "~" alone, or followed by "/" or "\", becomes the home folder;
// "~user" and every other path stay as they are, as does any path without a
// home folder.
std::filesystem::path expand_tilde(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);
// expand_tilde with the user's home folder ($HOME, else the password database).
std::filesystem::path expand_home(const std::filesystem::path& path);

// Whether anything, a dangling link included, is at the path; a failed
// metadata query counts as absent.
bool exists_no_follow(const std::filesystem::path& path);

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x",
// "\\?\C:" -> "C:"; any other text is returned unchanged.
std::string strip_verbatim_prefix(std::string_view text);

// Under Windows rules a textual split on "\" and "/" (a leading "\\" kept as
// a component of its own, "." and ".." kept); otherwise the platform's
// components. Invalid UTF-8 becomes U+FFFD in either case.
std::vector<std::string> normalize_path(const std::filesystem::path& path, bool windows_rules);

// Byte equality, or, under Windows rules without case sensitivity, equality
// after Unicode lower-casing.
bool component_matches(std::string_view a, std::string_view b, bool windows_rules, bool case_sensitive);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b, bool windows_rules, bool case_sensitive);
// True when `path` is `base` or lies below it; nothing starts with an empty
// base under Windows rules.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base, bool windows_rules,
                      bool case_sensitive);
// The components of `path` below `base` (empty when they are the same), or
// nothing when `path` does not lie below `base`.
std::optional<std::vector<std::string>> relative_components(const std::filesystem::path& path,
                                                            const std::filesystem::path& base, bool windows_rules,
                                                            bool case_sensitive);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and COM/LPT with a
// superscript 1-3, ignoring any extension, trailing spaces and ASCII case.
bool is_reserved_device_name(std::string_view name);

// True for the loopback names and addresses a UNC host can take, and for the
// computer's own name when one is given.
bool is_local_host(std::string_view host, std::optional<std::string_view> computer_name = std::nullopt);

// "schema.name", or the bare name when the schema is absent or empty.
std::string qualified_table_name(const TableInfo& table);

// The last component as UTF-8 text; empty when the path ends in ".." or is a
// root.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace pelmar
