#include "history/secret_scrub.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <utility>

#include "records/library_records.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A SQL literal in single or double quotes; doubled quotes and backslash
// escapes stay inside it.
#define PELMAR_QUOTED_LITERAL R"('(?:[^'\\]|''|\\.)*'|"(?:[^"\\]|""|\\.)*")"
#define PELMAR_STRING_PREFIX "[NnEe]?"

constexpr const char* kSpPassword =
    R"((?i)(\bsp_password\s+(?:@old\s*=\s*)?)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL
    R"(|NULL)(\s*,\s*(?:@new\s*=\s*)?)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL R"())";
constexpr const char* kSpAddlogin =
    R"((?i)(\bsp_addlogin\s+(?:@loginame\s*=\s*)?)" PELMAR_STRING_PREFIX R"((?:)" PELMAR_QUOTED_LITERAL
    R"()\s*,\s*)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL R"())";
constexpr const char* kPasswordClause =
    R"((?i)((?:\b(?:identified\s+by\s+password|identified\s+(?:with\s+\S+\s+)?by|(?:old_)?password(?:\s+for\s+\S+)?|secret)|@passwd|@password)\s*(?:=\s*)?(?:\(\s*)?)" PELMAR_STRING_PREFIX
    R"()()" PELMAR_QUOTED_LITERAL R"())";
constexpr const char* kIdentifiedByWord = R"((?i)(\bidentified\s+by\s+)([A-Za-z0-9_$#!@%^&*]+))";
constexpr const char* kUrlCredentials = R"((?i)(\b[a-z][a-z0-9+.\-]*://[^\s:/@'"]+:)([^\s@'"]+)@)";
constexpr const char* kPasswordAssignment = R"((?i)\b(password|pwd)(\s*=\s*)([^\s;'"]+))";
constexpr const char* kSecretParamName = R"((?i)pass|pwd|secret|token|api_?key|private_?key|credential|auth)";
constexpr const char* kQuotedLiteral = PELMAR_QUOTED_LITERAL;

#undef PELMAR_QUOTED_LITERAL
#undef PELMAR_STRING_PREFIX

struct Patterns {
  RE2 sp_password{kSpPassword};
  RE2 sp_addlogin{kSpAddlogin};
  RE2 password_clause{kPasswordClause};
  RE2 identified_by_word{kIdentifiedByWord};
  RE2 url_credentials{kUrlCredentials};
  RE2 password_assignment{kPasswordAssignment};
  RE2 secret_param_name{kSecretParamName};
  RE2 quoted_literal{kQuotedLiteral};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

constexpr int kMaxGroups = 5;
using Groups = std::array<re2::StringPiece, kMaxGroups>;
using Rewrite = std::function<std::string(const Groups&)>;

// Every non-overlapping match, left to right, replaced by `rewrite`; the
// text between matches is copied as it is.
std::string replace_all(std::string_view text, const RE2& pattern, const Rewrite& rewrite) {
  const int group_count = pattern.NumberOfCapturingGroups() + 1;
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t position = 0;
  Groups groups;
  bool found_any = false;
  while (position <= text.size() &&
         pattern.Match(input, position, text.size(), RE2::UNANCHORED, groups.data(), group_count)) {
    found_any = true;
    const auto begin = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = begin + groups[0].size();
    out.append(text.substr(copied, begin - copied));
    out += rewrite(groups);
    copied = end;
    // The patterns never match the empty text; stepping on keeps the loop finite regardless.
    position = end > begin ? end : end + 1;
  }
  if (!found_any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string piece(const re2::StringPiece& group) { return std::string(group.data(), group.size()); }

// A literal keeps its own quote character on both sides of the mask.
std::string mask_literal(const re2::StringPiece& literal) {
  const char quote = literal.empty() ? '\'' : literal[0];
  return std::string(1, quote) + std::string(kSecretMask) + quote;
}

std::string scrub_literal_assignments(std::string_view literal) {
  return replace_all(literal, patterns().password_assignment, [](const Groups& groups) {
    return piece(groups[1]) + piece(groups[2]) + std::string(kSecretMask);
  });
}

}  // namespace

std::string scrub_secret_text(std::string_view text) {
  const Patterns& all = patterns();
  std::string out = replace_all(text, all.sp_password, [](const Groups& groups) {
    const bool old_is_null = groups[2].size() == 4 && equals_ignoring_ascii_case(piece(groups[2]), "null");
    return piece(groups[1]) + (old_is_null ? piece(groups[2]) : mask_literal(groups[2])) + piece(groups[3]) +
           mask_literal(groups[4]);
  });
  out = replace_all(out, all.sp_addlogin,
                    [](const Groups& groups) { return piece(groups[1]) + mask_literal(groups[2]); });
  out = replace_all(out, all.password_clause,
                    [](const Groups& groups) { return piece(groups[1]) + mask_literal(groups[2]); });
  out = replace_all(out, all.identified_by_word, [](const Groups& groups) {
    if (equals_ignoring_ascii_case(piece(groups[2]), "password")) return piece(groups[0]);
    return piece(groups[1]) + std::string(kSecretMask);
  });
  out = replace_all(out, all.url_credentials,
                    [](const Groups& groups) { return piece(groups[1]) + std::string(kSecretMask) + "@"; });
  return replace_all(out, all.quoted_literal, [](const Groups& groups) {
    return scrub_literal_assignments(std::string_view(groups[0].data(), groups[0].size()));
  });
}

HistoryEntry scrub_history_entry(HistoryEntry entry) {
  entry.sql = scrub_secret_text(entry.sql);
  if (entry.error) entry.error = scrub_secret_text(*entry.error);
  if (entry.params) {
    for (HistoryParam& param : *entry.params) {
      if (!param.value) continue;
      if (RE2::PartialMatch(param.name, patterns().secret_param_name)) {
        param.value = std::string(kSecretMask);
      } else {
        param.value = scrub_secret_text(*param.value);
      }
    }
  }
  return entry;
}

}  // namespace pelmar
