/*
 * Picks at most one user override for a column type and tidies stored overrides. Column types and
 * candidate sources go through the same normalization, so differences in ASCII case or spacing
 * don't prevent a match. Candidates are filtered by engine first, then scored, and the winner is
 * returned as a copy.
 */
#include "drivers/mod/type_override_choice.hpp"

#include "records/catalog_details.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

bool names_engine(std::string_view field, SqlEngine engine) {
  // Compared exactly, case included. The name table is indexed by the enumerator's value, so its
  // order must follow the enum's.
  return field == "*" || field == enum_names(engine)[static_cast<std::size_t>(engine)];
}

}  // namespace

std::string normalize_type_text(std::string_view type) {
  std::string out;
  bool pending_space = false;
  const std::string_view trimmed = trim_unicode_white_space(type);
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const Utf8Char next = decode_utf8_at(trimmed, offset);
    if (is_unicode_white_space(next.scalar)) {
      pending_space = true;
    } else {
      // Written once the next visible character arrives, so a run of any length becomes one space.
      if (pending_space) out.push_back(' ');
      pending_space = false;
      for (char byte : trimmed.substr(offset, next.length)) out.push_back(ascii_lower(byte));
    }
    offset += next.length;
  }
  return out;
}

std::optional<TypeOverride> best_type_override(const std::vector<TypeOverride>& overrides, SqlEngine source,
                                               SqlEngine target, std::string_view full_type,
                                               std::string_view reduced_type) {
  const std::string full = normalize_type_text(full_type);
  const std::string reduced = normalize_type_text(reduced_type);
  const TypeOverride* best = nullptr;
  int best_score = 0;
  for (const TypeOverride& candidate : overrides) {
    if (!names_engine(candidate.from, source) || !names_engine(candidate.to, target)) continue;
    const std::string normalized = normalize_type_text(candidate.source);
    int score = 0;
    if (normalized == full) {
      score = 8;
    } else if (normalized == reduced) {
      score = 4;
    } else {
      continue;
    }
    if (candidate.from != "*") score += 2;
    if (candidate.to != "*") score += 1;
    // A full match with two wildcards scores 8 and still beats a reduced match naming both
    // engines, 4 + 2 + 1 = 7. `>=` lets a later equal score replace the earlier one.
    if (score >= best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<TypeOverride> trim_type_overrides(const std::vector<TypeOverride>& overrides) {
  std::vector<TypeOverride> trimmed = overrides;
  for (TypeOverride& entry : trimmed) {
    entry.source = std::string(trim_unicode_white_space(entry.source));
    entry.target = std::string(trim_unicode_white_space(entry.target));
  }
  return trimmed;
}

}  // namespace pelmar
