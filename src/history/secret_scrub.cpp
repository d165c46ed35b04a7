#include "history/secret_scrub.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "history/pattern_prefilter.hpp"
#include "records/library_records.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// A SQL literal in single or double quotes; doubled quotes and backslash
// escapes stay inside it.
#define PELMAR_QUOTED_LITERAL R"('(?:[^'\\]|''|\\.)*'|"(?:[^"\\]|""|\\.)*")"
#define PELMAR_STRING_PREFIX "[NnEe]?"
#define PELMAR_ACCOUNT_PART R"((?:'(?:[^'\\]|''|\\.)*'|"(?:[^"\\]|""|\\.)*"|`[^`]*`|[^\s'"`@=(]+(?:\(\s*\))?))"
#define PELMAR_ACCOUNT PELMAR_ACCOUNT_PART R"((?:\s*@\s*)" PELMAR_ACCOUNT_PART R"()?)"

constexpr const char* kSpPassword =
    R"((?i)(\bsp_password\s+(?:@old\s*=\s*)?)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL
    R"(|NULL)(\s*,\s*(?:@new\s*=\s*)?)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL R"())";
constexpr const char* kSpAddlogin =
    R"((?i)(\bsp_addlogin\s+(?:@loginame\s*=\s*)?)" PELMAR_STRING_PREFIX R"((?:)" PELMAR_QUOTED_LITERAL
    R"()\s*,\s*)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL R"())";
// The account after FOR is one name or name@host, each quoted or bare, so
// that the quotes of 'u'@'%' are never read as the password literal; the
// value may stand in PASSWORD(...) or OLD_PASSWORD(...). Keys that end in
// password (MASTER_PASSWORD, @rmtpassword) count too.
constexpr const char* kPasswordClause =
    R"((?i)((?:\b(?:identified\s+by\s+password|identified\s+(?:with\s+\S+\s+)?(?:by|as)|(?:\w+_)?password(?:\s+for\s+)" PELMAR_ACCOUNT
    R"()?|secret)|@\w*passw(?:or)?d)\s*(?:=\s*)?(?:(?:(?:old_)?password\s*)?\(\s*)?)" PELMAR_STRING_PREFIX
    R"()()" PELMAR_QUOTED_LITERAL R"())";
// MySQL's REPLACE 'current password' after a new password already masked.
constexpr const char* kReplacedPassword =
    R"((?i)((?:'\*\*\*'|"\*\*\*")\s+replace\s+)" PELMAR_STRING_PREFIX R"()()" PELMAR_QUOTED_LITERAL R"())";
// SQLCipher's keys of an SQLite file.
constexpr const char* kSqliteKey =
    R"((?i)(\bpragma\s+(?:\w+\.)?(?:re)?key\s*=?\s*\(?\s*)()" PELMAR_QUOTED_LITERAL R"())";
constexpr const char* kIdentifiedByWord = R"((?i)(\bidentified\s+by\s+)([A-Za-z0-9_$#!@%^&*]+))";
constexpr const char* kUrlCredentials = R"((?i)(\b[a-z][a-z0-9+.\-]*://[^\s:/@'"]+:)([^\s@'"]+)@)";
constexpr const char* kPasswordAssignment = R"((?i)\b(password|passwd|pwd)(\s*=\s*)([^\s;'"]+))";
constexpr const char* kSecretParamName = R"((?i)pass|pwd|secret|token|api_?key|private_?key|credential|auth)";
constexpr const char* kQuotedLiteral = PELMAR_QUOTED_LITERAL;
// Redis: AUTH with its arguments, HELLO's AUTH pair, the password settings,
// and the passwords (">pw", "<pw") and hashes ("#h", "!h") of ACL SETUSER.
constexpr const char* kRedisAuth = R"((?im)^(\s*auth\s+)([^\r\n]+))";
constexpr const char* kRedisHelloAuth = R"((?i)(\bhello\s+\S+\s+auth\s+\S+\s+)(\S+))";
constexpr const char* kRedisPasswordSetting = R"((?i)(\b(?:requirepass|masterauth)\s+)(\S+))";
constexpr const char* kRedisAclUser = R"((?im)^\s*acl\s+setuser\b[^\r\n]*)";
constexpr const char* kRedisAclPassword = R"((\s[<>#!])(\S+))";
#undef PELMAR_QUOTED_LITERAL
#undef PELMAR_STRING_PREFIX
#undef PELMAR_ACCOUNT
#undef PELMAR_ACCOUNT_PART

struct Patterns {
  RE2 sp_password{kSpPassword};
  RE2 sp_addlogin{kSpAddlogin};
  RE2 password_clause{kPasswordClause};
  RE2 replaced_password{kReplacedPassword};
  RE2 sqlite_key{kSqliteKey};
  RE2 identified_by_word{kIdentifiedByWord};
  RE2 url_credentials{kUrlCredentials};
  RE2 password_assignment{kPasswordAssignment};
  RE2 secret_param_name{kSecretParamName};
  RE2 quoted_literal{kQuotedLiteral};
  RE2 redis_auth{kRedisAuth};
  RE2 redis_hello_auth{kRedisHelloAuth};
  RE2 redis_password_setting{kRedisPasswordSetting};
  RE2 redis_acl_user{kRedisAclUser};
  RE2 redis_acl_password{kRedisAclPassword};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Every pattern a pass of scrub() starts from. The literal pass changes a
// literal only where the password assignment matches inside it, and such a
// match (never at the literal's opening quote) matches the whole text too.
const PatternPrefilter& scrub_prefilter() {
  static const PatternPrefilter kPrefilter{
      kSpPassword,     kSpAddlogin, kPasswordClause, kReplacedPassword,     kSqliteKey,    kIdentifiedByWord,
      kUrlCredentials, kRedisAuth,  kRedisHelloAuth, kRedisPasswordSetting, kRedisAclUser, kPasswordAssignment};
  return kPrefilter;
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

// What scrubbing removes, so that texts quoting the statement (a server's
// error) can lose the same values. Null when nobody asked.
class Removed {
 public:
  explicit Removed(std::vector<std::string>* values) : values_(values) {}

  // A literal's content, as written and with its doubled quotes undone.
  void literal(const re2::StringPiece& literal) {
    if (values_ == nullptr || literal.size() < 2) return;
    const std::string content(literal.data() + 1, literal.size() - 2);
    add(content);
    const std::string quote(1, literal[0]);
    std::string single = content;
    for (std::size_t at = single.find(quote + quote); at != std::string::npos;
         at = single.find(quote + quote, at + 1)) {
      single.erase(at, 1);
    }
    add(single);
  }
  void word(const re2::StringPiece& word) { add(piece(word)); }

 private:
  void add(const std::string& value) {
    if (values_ == nullptr || value.empty() || value == kSecretMask) return;
    if (std::ranges::find(*values_, value) == values_->end()) values_->push_back(value);
  }

  std::vector<std::string>* values_;
};

// A literal keeps its own quote character on both sides of the mask.
std::string mask_literal(const re2::StringPiece& literal, Removed& removed) {
  removed.literal(literal);
  const char quote = literal.empty() ? '\'' : literal[0];
  return std::string(1, quote) + std::string(kSecretMask) + quote;
}

std::string mask_word(const re2::StringPiece& word, Removed& removed) {
  removed.word(word);
  return std::string(kSecretMask);
}

std::string scrub_literal_assignments(std::string_view literal, Removed& removed) {
  return replace_all(literal, patterns().password_assignment, [&](const Groups& groups) {
    return piece(groups[1]) + piece(groups[2]) + mask_word(groups[3], removed);
  });
}

// Group 1 kept, group 2 (a literal) masked.
Rewrite keep_then_literal(Removed& removed) {
  return [&removed](const Groups& groups) { return piece(groups[1]) + mask_literal(groups[2], removed); };
}
Rewrite keep_then_word(Removed& removed) {
  return [&removed](const Groups& groups) { return piece(groups[1]) + mask_word(groups[2], removed); };
}

std::string scrub(std::string_view text, Removed& removed) {
  const Patterns& all = patterns();
  std::string out = replace_all(text, all.sp_password, [&](const Groups& groups) {
    const bool old_is_null = groups[2].size() == 4 && equals_ignoring_ascii_case(piece(groups[2]), "null");
    return piece(groups[1]) + (old_is_null ? piece(groups[2]) : mask_literal(groups[2], removed)) + piece(groups[3]) +
           mask_literal(groups[4], removed);
  });
  out = replace_all(out, all.sp_addlogin, keep_then_literal(removed));
  out = replace_all(out, all.password_clause, keep_then_literal(removed));
  out = replace_all(out, all.replaced_password, keep_then_literal(removed));
  out = replace_all(out, all.sqlite_key, keep_then_literal(removed));
  out = replace_all(out, all.identified_by_word, [&](const Groups& groups) {
    if (equals_ignoring_ascii_case(piece(groups[2]), "password")) return piece(groups[0]);
    return piece(groups[1]) + mask_word(groups[2], removed);
  });
  out = replace_all(out, all.url_credentials,
                    [&](const Groups& groups) { return piece(groups[1]) + mask_word(groups[2], removed) + "@"; });
  out = replace_all(out, all.redis_auth, keep_then_word(removed));
  out = replace_all(out, all.redis_hello_auth, keep_then_word(removed));
  out = replace_all(out, all.redis_password_setting, keep_then_word(removed));
  out = replace_all(out, all.redis_acl_user, [&](const Groups& groups) {
    return replace_all(std::string_view(groups[0].data(), groups[0].size()), all.redis_acl_password,
                       keep_then_word(removed));
  });
  return replace_all(out, all.quoted_literal, [&](const Groups& groups) {
    return scrub_literal_assignments(std::string_view(groups[0].data(), groups[0].size()), removed);
  });
}

bool is_word_byte(char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '_'; }

}  // namespace

bool scrub_may_change(std::string_view text) { return scrub_prefilter().may_match(text); }

std::string scrub_secret_text(std::string_view text) {
  Removed removed(nullptr);
  return scrub(text, removed);
}

std::vector<std::string> secret_values_in(std::string_view text) {
  std::vector<std::string> values;
  Removed removed(&values);
  (void)scrub(text, removed);
  return values;
}

std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      const std::size_t end = at + secret.size();
      // A short value inside a longer word ("x" of "syntax") is not the value.
      const bool alone = (at == 0 || !is_word_byte(out[at - 1])) && (end >= out.size() || !is_word_byte(out[end]));
      if (secret.size() < kAnywhereSecretBytes && !alone) {
        at += 1;
        continue;
      }
      out.replace(at, secret.size(), kSecretMask);
      at += kSecretMask.size();
    }
  }
  return out;
}

std::string scrub_error_text(std::string_view error, std::string_view statement) {
  return mask_secret_values(scrub_secret_text(error), secret_values_in(statement));
}

HistoryEntry scrub_history_entry(HistoryEntry entry) {
  if (entry.error) entry.error = scrub_error_text(*entry.error, entry.sql);
  entry.sql = scrub_secret_text(entry.sql);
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
