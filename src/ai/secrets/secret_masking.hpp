// Secret masking: credentials, tokens and keys found in any text become
// "‹secret hidden›" before the text reaches the assistant or an outside
// agent. Knows nothing of a connection's policy and never fails. The
// patterns are compiled once on first use and then only read: every
// function here is pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmar {

inline constexpr std::string_view kSecretHidden = "\u2039secret hidden\u203a";

// The text with URL passwords, secret-named values, web tokens, cloud key
// ids and long hex or token-like runs masked; password literals of SQL
// statements become "***" (the history's scrub_secret_text) or the mask.
std::string mask_secrets(std::string_view text);
// A document's values through mask_secrets, and the whole value of a member
// whose name says it holds a secret ("password", "api_key"): masking its
// serialized text could change its syntax ("a.password","b" reads as a
// secret-named key and its value), so a document is masked value by value.
void mask_json_secrets(nlohmann::json& value);
// The same, every pass run whether or not one pass over the text found a
// pattern that could match: what mask_secrets must always answer.
std::string mask_secrets_in_every_pass(std::string_view text);

// Every literal and number becomes "?", then mask_secrets. A literal left
// open ends the text with "? …".
std::string mask_sql_secrets(std::string_view sql);

// A setting whose value is never shown: its name says it may hold a secret,
// a path, an address or a command, or its value holds a secret.
bool is_secret_setting(std::string_view name, std::string_view value);

// The patterns after the SQL password steps find a secret in the text.
bool contains_secret(std::string_view text);

// At least one ASCII lower-case letter, upper-case letter and digit, no "/".
bool looks_like_token(std::string_view text);

}  // namespace pelmar
