/*
 * Splits, compares and expands paths as text, so the paths need not exist. Two sets of rules run
 * side by side: Windows rules cut a UTF-8 string by hand, platform rules use the iteration of
 * std::filesystem. The comparisons pick one by `windows_rules`, turn both sides into component
 * lists and compare those, so a prefix can only end at a component border. The other functions are
 * independent helpers for home folders, device names, hosts and display texts.
 */
#include "helpers/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "records/table_identity.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

using Components = std::vector<std::string>;

std::optional<std::filesystem::path> home_from_environment() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read-only use
  // An empty HOME counts as unset, so that expand_home goes on to the password database.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::filesystem::path> home_from_password_database() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; the fixed size then stands in.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as success with a null `found`, so the return value alone
  // is not enough.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // `pw_dir` points into `buffer`, so the text has to be copied into a path before returning.
  return std::filesystem::path(found->pw_dir);
}

// The verbatim prefix goes first, while the separators are as written: only its backslash form is
// recognised, and "//?/C:/x" keeps "?" as a component.
Components windows_components(const std::filesystem::path& path) {
  std::string text = strip_verbatim_prefix(lossy_utf8(path.native()));
  std::replace(text.begin(), text.end(), '/', '\\');
  Components components;
  // The marker tells a UNC path from a rooted one: "\\srv\share" and "\srv\share" would otherwise
  // give the same list.
  if (text.starts_with("\\\\")) components.emplace_back("\\\\");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\\', start);
    if (end == std::string::npos) end = text.size();
    // Skips the empty pieces between doubled separators, before a leading one and after a trailing
    // one: "C:/Users//Ann/" gives "C:", "Users", "Ann".
    if (end > start) components.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// The platform's components without the empty element that a trailing
// separator adds, so "a/b/" and "a/b" name the same folder.
std::vector<std::filesystem::path> platform_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> components;
  for (const auto& element : path) {
    if (!element.empty()) components.push_back(element);
  }
  return components;
}

bool windows_prefix_matches(const Components& path, const Components& base, bool case_sensitive) {
  // Must come before std::equal, which reads as many elements from `path` as `base` has.
  if (path.size() < base.size()) return false;
  return std::equal(base.begin(), base.end(), path.begin(), [&](const std::string& left, const std::string& right) {
    return component_matches(left, right, true, case_sensitive);
  });
}

bool platform_prefix_matches(const std::vector<std::filesystem::path>& path,
                             const std::vector<std::filesystem::path>& base) {
  return path.size() >= base.size() && std::equal(base.begin(), base.end(), path.begin());
}

// Removes any number of brackets of either kind at both ends, paired or not; a host of brackets
// alone becomes empty.
std::string trim_brackets(std::string_view host) {
  auto is_bracket = [](char character) { return character == '[' || character == ']'; };
  while (!host.empty() && is_bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && is_bracket(host.back())) host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& home) {
  if (!home) return path;
  const std::string& text = path.native();
  if (text == "~") return *home;
  // Only the tilde and one separator are cut, and the rest is joined as it stands: "~\a\b" under
  // "/home/ann" becomes "/home/ann/a\b".
  if (text.starts_with("~/") || text.starts_with("~\\")) return *home / text.substr(2);
  return path;
}

std::filesystem::path expand_home(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> home = home_from_environment();
  if (!home) home = home_from_password_database();
  return expand_tilde(path, home);
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code error;
  // Only the last component is left unfollowed; links in the folders before it are resolved as
  // usual.
  const auto type = std::filesystem::symlink_status(path, error).type();
  return !error && type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

std::string strip_verbatim_prefix(std::string_view text) {
  // Just the two spellings "UNC" and "unc" are taken. The eight characters of the prefix are
  // replaced by the two backslashes that open a UNC path.
  if (text.size() > 7 && (text.starts_with("\\\\?\\UNC\\") || text.starts_with("\\\\?\\unc\\"))) {
    return "\\\\" + std::string(text.substr(8));
  }
  if (text.size() >= 6 && text.starts_with("\\\\?\\") && is_ascii_letter(text[4]) && text[5] == ':') {
    // "\\?\C:data" keeps its prefix, since a bare "C:data" would be relative to the current folder
    // of that drive.
    if (text.size() == 6 || text[6] == '\\') return std::string(text.substr(4));
  }
  return std::string(text);
}

std::vector<std::string> normalize_path(const std::filesystem::path& path, bool windows_rules) {
  if (windows_rules) return windows_components(path);
  Components components;
  // The conversion can make two different invalid names equal, so the platform branches of the
  // comparisons work on the original elements instead.
  for (const auto& element : platform_components(path)) components.push_back(lossy_utf8(element.native()));
  return components;
}

bool component_matches(std::string_view a, std::string_view b, bool windows_rules, bool case_sensitive) {
  if (a == b) return true;
  if (!windows_rules || case_sensitive) return false;
  // This is lower-casing and not case folding, so "ß" does not match "SS".
  return unicode_lower(a) == unicode_lower(b);
}

// `case_sensitive` matters only under Windows rules; platform components are compared exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b, bool windows_rules,
               bool case_sensitive) {
  if (!windows_rules) return platform_components(a) == platform_components(b);
  Components left = windows_components(a);
  Components right = windows_components(b);
  // With equal lengths, a matching prefix is a match of the whole list.
  return left.size() == right.size() && windows_prefix_matches(left, right, case_sensitive);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base, bool windows_rules,
                      bool case_sensitive) {
  if (!windows_rules) return platform_prefix_matches(platform_components(path), platform_components(base));
  Components base_components = windows_components(base);
  // An empty list is a prefix of every list, so without this line an empty base would contain
  // every path.
  if (base_components.empty()) return false;
  return windows_prefix_matches(windows_components(path), base_components, case_sensitive);
}

std::optional<std::vector<std::string>> relative_components(const std::filesystem::path& path,
                                                            const std::filesystem::path& base, bool windows_rules,
                                                            bool case_sensitive) {
  if (windows_rules) {
    if (!path_starts_with(path, base, true, case_sensitive)) return std::nullopt;
    Components components = windows_components(path);
    // The prefix test above ensures there are enough components to erase. What remains keeps the
    // spelling of `path`: "C:\Data\Lib\q.sql" below "c:\data" leaves "Lib" and "q.sql".
    components.erase(components.begin(),
                     components.begin() + static_cast<std::ptrdiff_t>(windows_components(base).size()));
    return components;
  }
  auto path_components = platform_components(path);
  auto base_components = platform_components(base);
  if (!platform_prefix_matches(path_components, base_components)) return std::nullopt;
  Components rest;
  for (std::size_t index = base_components.size(); index < path_components.size(); ++index) {
    const std::string& text = path_components[index].native();
    // Returns nothing instead of a replaced text, which would no longer name the same file. Only
    // the part below the base is checked.
    if (!is_valid_utf8(text)) return std::nullopt;
    rest.push_back(text);
  }
  return rest;
}

bool is_reserved_device_name(std::string_view name) {
  // Cuts at the first dot, so "aux.tar.gz" gives "aux"; the spaces go afterwards, so "Con .log"
  // gives "Con". Leading spaces stay and make the name an ordinary one.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](char character) {
    return character >= 'a' && character <= 'z' ? static_cast<char>(character - 'a' + 'A') : character;
  });
  static constexpr std::array<std::string_view, 6> kFixedNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kFixedNames.begin(), kFixedNames.end(), stem) != kFixedNames.end()) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view number = std::string_view(stem).substr(3);
  // Exactly one digit, and not zero: "COM0" fails here, while the two bytes of "10" fall through
  // to the superscripts and match none.
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool is_local_host(std::string_view host, std::optional<std::string_view> computer_name) {
  // Lower-cased before the lookups, so the names in the list below have to be in lower case.
  std::string name = unicode_lower(trim_brackets(host));
  static constexpr std::array<std::string_view, 5> kLoopbackNames = {".", "?", "::1", "localhost",
                                                                     "0--1.ipv6-literal.net"};
  if (std::find(kLoopbackNames.begin(), kLoopbackNames.end(), name) != kLoopbackNames.end()) return true;
  if (name.starts_with("127.") || name.starts_with("localhost.")) return true;
  // An empty computer name is left out, or an empty host would count as local.
  return computer_name && !computer_name->empty() && name == unicode_lower(*computer_name);
}

std::string qualified_table_name(const TableInfo& table) {
  if (table.schema && !table.schema->empty()) return *table.schema + "." + table.name;
  return table.name;
}

std::string file_name_text(const std::filesystem::path& path) {
  // Like a lexical walk: "." and trailing separators do not end a path.
  std::optional<std::filesystem::path> last;
  for (const auto& element : path) {
    if (!element.empty() && element != ".") last = element;
  }
  // The root is an element of its own, so "/" ends up here with a root as its last element and
  // gives an empty text.
  if (!last || *last == ".." || last->has_root_directory() || last->has_root_name()) return {};
  return lossy_utf8(last->native());
}

}  // namespace pelmar
