/*
 * Turns statements, errors, parameters, Redis commands and client names into bounded text for the
 * audit log, leaving out values that may be secret. build_audit_record sends each free text
 * through masking first and clipping last, since a secret cut in half might no longer be
 * recognised. audit_record_room estimates from the event alone how many bytes such a record may
 * take, so its terms must follow whatever build_audit_record writes. The functions keep no state
 * but one compiled pattern.
 */
#include "audit/audit_text.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "audit/audit_chain.hpp"
#include "history/secret_scrub.hpp"
#include "records/json_node.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::size_t kRedisCommandLimit = 64;
constexpr std::size_t kRedisSubcommandLimit = 32;
constexpr std::size_t kRedisKeyLimit = 512;
constexpr std::size_t kRedisTextLimit = 2048;
constexpr std::string_view kEllipsis = "\u2026";

std::size_t char_start_at_or_before(std::string_view text, std::size_t limit) {
  // The limit must be below text.size(), as text[limit] is read. With a two-byte character at
  // bytes 3 and 4 and a limit of 4, byte 4 is a continuation byte, so the cut moves back to 3.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Quotes keep the word boundaries visible once words are joined by spaces: an empty word would
// vanish, and one holding a space would read as two.
bool needs_json_quoting(std::string_view word) {
  if (word.empty()) return true;
  for (std::size_t index = 0; index < word.size();) {
    const Utf8Char next = decode_utf8_at(word, index);
    if (next.scalar == U'"' || is_unicode_white_space(next.scalar) || is_control_char(next.scalar)) return true;
    index += next.length;
  }
  return false;
}

}  // namespace

// The limit holds for the text kept, not for the note after it: ten ASCII bytes with a limit of 4
// give the first four and " …[6 more bytes]".
std::string clip_with_more_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t cut = char_start_at_or_before(text, max_bytes);
  return std::string(text.substr(0, cut)) + " \u2026[" + std::to_string(text.size() - cut) + " more bytes]";
}

std::string sanitize_name_chars(std::string_view text, std::size_t count) {
  std::string kept;
  std::size_t taken = 0;
  for (std::size_t index = 0; index < text.size() && taken < count;) {
    const Utf8Char next = decode_utf8_at(text, index);
    const bool keep = next.valid && (is_unicode_alphanumeric(next.scalar) || next.scalar == U' ' ||
                                     next.scalar == U'-' || next.scalar == U'.' || next.scalar == U'_');
    if (keep) {
      kept.append(text.substr(index, next.length));
      // Counts kept characters, not bytes, and dropped ones use up nothing: "a/b!c" with a count
      // of 2 gives "ab".
      ++taken;
    }
    index += next.length;
  }
  return kept;
}

std::string clip_client_name(std::string_view name) {
  const std::string kept = sanitize_name_chars(name, audit::kClientNameChars);
  // Trimmed after the filter, since dropping characters can bare a space at either end: "/ x"
  // becomes " x" and then "x". The view points into `kept`, which has to outlive it.
  const std::string_view trimmed = trim_unicode_white_space(kept);
  return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

std::string quote_redis_word(std::string_view word) {
  if (!needs_json_quoting(word)) return std::string(word);
  std::string quoted;
  json::append_escaped(quoted, word);
  return quoted;
}

std::string audit_redis_command(const std::vector<std::string>& words) {
  if (words.empty()) return {};
  // Clipped before quoting, so that the cut can't split an escape or lose the closing quote. The
  // clip note holds a space, so a clipped word always ends up quoted.
  std::vector<std::string> kept{quote_redis_word(clip_with_more_bytes(words[0], kRedisCommandLimit))};
  const std::string command = ascii_lowered(words[0]);
  // Nothing after the name of these commands is written: "AUTH user pass" becomes "AUTH …". For
  // the next group the subcommand is kept too: "CONFIG SET name value" becomes "CONFIG SET …".
  const bool secret_command = is_one_of(command, {"auth", "hello", "migrate"});
  const bool sub_command = is_one_of(command, {"acl", "config", "client"});
  if (secret_command || sub_command) {
    if (sub_command && words.size() > 1)
      kept.push_back(quote_redis_word(clip_with_more_bytes(words[1], kRedisSubcommandLimit)));
    // Marks that words were left out; a bare "ACL" or "CONFIG GET" gets no mark.
    if (words.size() > kept.size()) kept.emplace_back(kEllipsis);
    std::string text = kept[0];
    for (std::size_t index = 1; index < kept.size(); ++index) text += " " + kept[index];
    return text;
  }
  std::string text = kept[0];
  if (words.size() > 1) text += " " + quote_redis_word(clip_with_more_bytes(words[1], kRedisKeyLimit));
  // One mark for each further word shows how many there were but not what they held: "SET k v EX
  // 10" becomes "SET k ? ? ?".
  for (std::size_t index = 2; index < words.size(); ++index) text += " ?";
  return clip_with_more_bytes(text, kRedisTextLimit);
}

}  // namespace pelmar

namespace pelmar::audit {

namespace {

// "(?i)(=\s*|values?\s+(?:is|are)\s*|values?\s*)\([^)]*\)": a value shown in
// parentheses after "=" or the word value(s). Compiled once, shared.
const RE2& literal_value_pattern() {
  // "Key (email)=(a@b) already exists" becomes "Key (email)=(?) already exists": the column name
  // stays, as no "=" or "value" stands before it. The first group is put back by the replacement.
  static const RE2 kPattern(R"((?i)(=\s*|values?\s+(?:is|are)\s*|values?\s*)\([^)]*\))");
  return kPattern;
}

// Every single-quoted value becomes '?'; one never closed is closed after '?.
std::string blank_quoted_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (!inside) {
      if (c == '\'') {
        out += "'?";
        inside = true;
      } else {
        out += c;
      }
      continue;
    }
    if (c != '\'') {
      // Jumps to the closing quote, or to the end if there is none. A doubled quote reads as the
      // end of one value and the start of the next, so 'it''s' becomes '?''?' and neither half is
      // shown.
      const std::size_t close = text.find('\'', index);
      index = close == std::string_view::npos ? text.size() : close;
    }
    out += '\'';
    inside = false;
  }
  // Reached only when the opening quote is the last byte; any other unclosed value was closed in
  // the loop.
  if (inside) out += '\'';
  return out;
}

}  // namespace

std::string audit_statement_text(std::string_view sql, const AuditMasking& masking) {
  return clip_with_more_bytes(masking.mask_sql_secrets(sql), kSqlLimit);
}

std::string audit_detail_text(std::string_view text, const AuditMasking& masking) {
  return clip_with_more_bytes(masking.mask_secrets(text), kDetailLimit);
}

std::string audit_error_text(std::string_view error, const AuditMasking& masking) {
  // Quoted values go first: a ")" inside one would otherwise end the parenthesis match early and
  // leave the rest of the list in the text.
  std::string text = blank_quoted_values(error);
  RE2::GlobalReplace(&text, literal_value_pattern(), R"(\1(?))");
  return audit_detail_text(text, masking);
}

std::string audit_param_list(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += ", ";
    // Only the name is used; the value never reaches the text.
    text += clip_with_more_bytes(name, kParamNameLimit) + "=?";
  }
  return text;
}

namespace {

// A masked text grows by at most this factor (the shortest secret, four
// bytes and a value, takes the 19-byte marker), an escaped one by six (a
// control character as \u00XX); clipping ends it within its limit and a
// note of the bytes cut.
constexpr std::size_t kGrowth = 6;
constexpr std::size_t kClipNote = 32;
// Keys, numbers, the time, prev, the hash and the outcome mark.
constexpr std::size_t kRecordFrame = 1024;

std::size_t clipped_room(std::size_t bytes, std::size_t limit) {
  // For 18 bytes under a larger limit this is 6 * (18 + 32) = 300.
  return kGrowth * (std::min(bytes, limit) + kClipNote);
}

}  // namespace

std::size_t audit_record_room(const AuditEvent& event) {
  // The 2 is for the "; " that joins the detail to the parameters.
  std::size_t detail = event.detail ? event.detail->size() + 2 : 0;
  // The note's allowance also has to hold the ", " and "=?" around each name.
  for (const auto& [name, value] : event.params) detail += std::min(name.size(), kParamNameLimit) + kClipNote;
  std::size_t room =
      kRecordFrame + kGrowth * (event.actor.label().size() + event.action.size() +
                                event.connection_id.value_or("").size() + event.connection_name.value_or("").size());
  if (event.sql) room += clipped_room(event.sql->size(), kSqlLimit);
  room += clipped_room(detail + kClipNote, kDetailLimit);
  // The event carries no error text, so one of full length is counted.
  return room + clipped_room(kErrorLimit, kErrorLimit);
}

Record build_audit_record(const AuditEvent& event, std::chrono::system_clock::time_point now, std::uint64_t duration_ms,
                          AuditOutcome outcome, std::optional<std::uint64_t> rows, std::optional<std::string> error,
                          const AuditMasking& masking) {
  // v, seq, prev and hash keep their defaults here; this function has no chain position to give
  // them.
  Record record;
  record.ts = audit_timestamp(now);
  record.actor = event.actor.label();
  record.connection_id = event.connection_id;
  record.name = event.connection_name;
  record.is_production = event.is_production;
  record.engine = event.engine;
  record.action = event.action;
  record.audit_class = event.audit_class;
  if (event.sql) record.sql = audit_statement_text(*event.sql, masking);
  // A server's error may quote the statement back, passwords included.
  if (error && event.error_as_prose) {
    // Prose skips the blanking of quoted and parenthesised values, so these stay readable; the
    // scrub against the statement and the masking still apply.
    record.error = audit_detail_text(scrub_error_text(*error, event.sql.value_or("")), masking);
  } else if (error) {
    // The scrub gets the statement as it was sent, not the masked record.sql, since that is what
    // an error would repeat.
    record.error = audit_error_text(event.sql ? scrub_error_text(*error, *event.sql) : *error, masking);
  }
  std::optional<std::string> detail = event.detail;
  if (!event.params.empty()) {
    std::string params = "params: " + audit_param_list(event.params);
    // A detail "d" with parameters a and b gives "d; params: a=?, b=?"; masking and clipping then
    // run over the joined text, so one limit covers both.
    detail = detail ? *detail + "; " + params : params;
  }
  if (detail) record.detail = audit_detail_text(*detail, masking);
  record.rows = rows;
  record.duration_ms = duration_ms;
  record.outcome = outcome;
  return record;
}

}  // namespace pelmar::audit
