#include "ai/secrets/secret_masking.hpp"

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "ai/secrets/regex_replace.hpp"
#include "history/pattern_prefilter.hpp"
#include "history/secret_scrub.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// The names whose value is a secret, as a key of ".env" lines, settings or a document.
constexpr std::string_view kSecretKeyName =
    R"re((?:[a-z0-9]+[_.-])*(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|secret[_-]?key|private[_-]?key|client[_-]?secret|sslpassword|auth[_-]?token|credentials?))re";

struct SecretPatterns {
  re2::RE2 quoted_sql_password{
      R"re((?i)(\b(?:password|identified\s+(?:with\s+\S+\s+)?by|secret)\b)(\s*=?\s*N?)''(?:[^']|'''')*'')re"};
  re2::RE2 url_credentials{
      R"re((?i)((?:\b[a-z][a-z0-9+.\-]*://)?[^\s:/@'"`=,;()]+:)([^\s'"`/]*[^\s'"`/@])@([a-z0-9][a-z0-9.\-]*))re"};
  // "=>" is tried before "=", else it could never match; a key may carry a
  // prefix such as DB_ (".env" lines).
  re2::RE2 key_value_secret{"(?i)\\b(" + std::string(kSecretKeyName) +
                            R"re()(["'`]?\s*(?:=>|=|:)\s*)('[^']*'|"[^"]*"|`[^`]*`|[^\s;,'"`)?$][^\s;,'"`)]*))re"};
  re2::RE2 secret_key_name{"(?i)" + std::string(kSecretKeyName)};
  // PEM key bodies hold "/", which the token rule leaves alone; a block cut
  // short is hidden to the end of the text.
  re2::RE2 private_key_block{
      R"re((?s)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)(.*?)(-----END [A-Z0-9 ]*PRIVATE KEY-----|$))re"};
  re2::RE2 jwt{R"re(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)re"};
  // The documented prefixes of long-term and of temporary access key ids.
  re2::RE2 cloud_access_key_id{R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re"};
  re2::RE2 long_hex{R"re(\b[0-9a-fA-F]{32,}\b)re"};
  re2::RE2 long_base64{R"re([A-Za-z0-9+/_\-]{40,}={0,2})re"};
  re2::RE2 secret_setting_name{
      R"re((?i)pass|pwd|secret|token|credential|conninfo|connection|connect_string|dblink|_command$|command_|auth|private|keyring|(^|[_.])key($|[_.])|keyfile|key_file|_key$|^ssl_|_ssl_|tls|cert|crl|cipher|init_file|init_connect|plugin_dir|secure_file|log_file|datadir|data_directory|_dir$|_path$|hba_file|ident_file|config_file|external_pid|director|socket|^port$|_port$|listen_address|bind_address|admin_address|hostname|^host$|report_host)re"};
};

const SecretPatterns& patterns() {
  static const SecretPatterns kPatterns;
  return kPatterns;
}

// The patterns of mask_secrets' own passes, in one pass: a text none of
// them nor the scrub's matches leaves every pass as it came.
const PatternPrefilter& mask_prefilter() {
  const SecretPatterns& p = patterns();
  static const PatternPrefilter kPrefilter{p.quoted_sql_password.pattern(),
                                           p.private_key_block.pattern(),
                                           p.url_credentials.pattern(),
                                           p.key_value_secret.pattern(),
                                           p.jwt.pattern(),
                                           p.cloud_access_key_id.pattern(),
                                           p.long_hex.pattern(),
                                           p.long_base64.pattern()};
  return kPrefilter;
}

constexpr std::array<std::string_view, 15> kHarmlessSettings = {
    "authentication_timeout",
    "connect_timeout",
    "key_buffer_size",
    "key_cache_age_threshold",
    "key_cache_block_size",
    "key_cache_division_limit",
    "log_connections",
    "log_disconnections",
    "max_connect_errors",
    "max_connections",
    "max_user_connections",
    "password_encryption",
    "reserved_connections",
    "ssl",
    "superuser_reserved_connections",
};

std::string hidden(const std::vector<std::string_view>&) { return std::string(kSecretHidden); }

bool has_token_like_base64(std::string_view text) {
  bool found = false;
  for_each_match(text, patterns().long_base64,
                 [&](const std::vector<std::string_view>& groups) { found = found || looks_like_token(groups[0]); });
  return found;
}

}  // namespace

bool looks_like_token(std::string_view text) {
  bool lower = false;
  bool upper = false;
  bool digit = false;
  for (char byte : text) {
    if (byte == '/') return false;
    lower = lower || (byte >= 'a' && byte <= 'z');
    upper = upper || (byte >= 'A' && byte <= 'Z');
    digit = digit || is_ascii_digit(byte);
  }
  return lower && upper && digit;
}

void mask_json_secrets(nlohmann::json& value) {
  if (value.is_string()) {
    value = mask_secrets(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (nlohmann::json& item : value) mask_json_secrets(item);
  } else if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      const bool named_secret = re2::RE2::FullMatch(member.key(), patterns().secret_key_name);
      if (named_secret && !member->is_null() && !member->is_structured()) {
        *member = std::string(kSecretHidden);
      } else {
        mask_json_secrets(*member);
      }
    }
  }
}

std::string mask_secrets(std::string_view text) {
  if (!mask_prefilter().may_match(text) && !scrub_may_change(text)) return std::string(text);
  return mask_secrets_in_every_pass(text);
}

std::string mask_secrets_in_every_pass(std::string_view text) {
  const SecretPatterns& p = patterns();
  std::string masked = replace_matches(text, p.quoted_sql_password, [](const auto& groups) {
    return std::string(groups[1]) + std::string(groups[2]) + "''" + std::string(kSecretHidden) + "''";
  });
  masked = scrub_secret_text(masked);
  masked = replace_matches(masked, p.private_key_block, [](const auto& groups) {
    return std::string(groups[1]) + "\n" + std::string(kSecretHidden) + "\n" + std::string(groups[3]);
  });
  masked = replace_matches(masked, p.url_credentials, [](const auto& groups) {
    return std::string(groups[1]) + std::string(kSecretHidden) + "@" + std::string(groups[3]);
  });
  masked = replace_matches(masked, p.key_value_secret, [](const auto& groups) {
    return std::string(groups[1]) + std::string(groups[2]) + std::string(kSecretHidden);
  });
  masked = replace_matches(masked, p.jwt, hidden);
  masked = replace_matches(masked, p.cloud_access_key_id, hidden);
  masked = replace_matches(masked, p.long_hex, hidden);
  return replace_matches(masked, p.long_base64, [](const auto& groups) {
    return looks_like_token(groups[0]) ? std::string(kSecretHidden) : std::string(groups[0]);
  });
}

bool contains_secret(std::string_view text) {
  const SecretPatterns& p = patterns();
  const re2::StringPiece piece(text.data(), text.size());
  return re2::RE2::PartialMatch(piece, p.private_key_block) || re2::RE2::PartialMatch(piece, p.url_credentials) ||
         re2::RE2::PartialMatch(piece, p.key_value_secret) || re2::RE2::PartialMatch(piece, p.jwt) ||
         re2::RE2::PartialMatch(piece, p.cloud_access_key_id) || re2::RE2::PartialMatch(piece, p.long_hex) ||
         has_token_like_base64(text);
}

bool is_secret_setting(std::string_view name, std::string_view value) {
  const std::string key = unicode_lower(trim_unicode_white_space(name));
  for (std::string_view harmless : kHarmlessSettings) {
    if (key == harmless) return contains_secret(value);
  }
  if (re2::RE2::PartialMatch(key, patterns().secret_setting_name)) return true;
  return contains_secret(value);
}

}  // namespace pelmar
