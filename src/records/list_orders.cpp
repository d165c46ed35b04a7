/*
 * Decides which of two list elements comes first, for several kinds of list, and sorts three of
 * those lists in place. Each comparison goes through its keys in order of weight and returns at
 * the first one that differs. Equal elements must compare false both ways, because
 * std::stable_sort needs a strict weak order and then keeps them in their incoming order. Story
 * maps need more work: their time texts are first parsed into instants. Nothing is shared between
 * calls.
 */
#include "records/list_orders.hpp"

#include <chrono>
#include <tuple>

#include "records/data_map.hpp"
#include "records/schema_records.hpp"
#include "records/server_info.hpp"

namespace pelmar {
namespace {

// Larger first; an absent value after every present one; nullopt when the
// two are equal for this key.
template <class Value>
std::optional<bool> larger_present_first(const std::optional<Value>& a, const std::optional<Value>& b) {
  // Exactly one value is present here, so a comes first precisely when it is the one that has it.
  if (a.has_value() != b.has_value()) return a.has_value();
  if (!a || *a == *b) return std::nullopt;
  return *a > *b;
}

// Reads exactly `count` decimal digits starting at `at`; signs, spaces and a text that ends too
// soon give nullopt. "07" gives 7. Callers ask for at most four digits, so the int can't overflow.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t index = at; index < at + count; ++index) {
    if (text[index] < '0' || text[index] > '9') return std::nullopt;
    value = value * 10 + (text[index] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" as nanoseconds since
// the epoch; "t", "z" and a space separator are accepted as RFC 3339 allows.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> rfc3339_instant(std::string_view text) {
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  // The digit checks must stay ahead of the separator checks: having read the seconds at 17 and 18
  // proves that the text has at least 19 characters, so indexing up to text[16] is within range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() refuses days the calendar lacks, such as 2023-02-29. Second 60 is let through for
  // leap seconds and lands on the same instant as second 0 of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits = 0;
    // Digits after the ninth are counted and skipped but not added, so a longer fraction is cut
    // off, not rounded, and nanos stays below one billion.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 after one digit, and eight
    // more multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::chrono::minutes offset{0};
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    // The offset must reach exactly to the end of the text, which is why both branches compare
    // lengths before they index.
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto offset_hours = digits_at(text, at + 1, 2), offset_minutes = digits_at(text, at + 4, 2);
    if (!offset_hours || !offset_minutes) return std::nullopt;
    offset = std::chrono::hours(*offset_hours) + std::chrono::minutes(*offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  }
  // Leftover characters, such as those of a malformed offset, make the whole text unreadable as an
  // instant.
  if (at != text.size()) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC by that much: 12:00 at +02:00 is
  // 10:00 UTC.
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::nanoseconds(nanos) - offset;
}

}  // namespace

bool domain_cluster_before(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  // An empty cluster has no front() to read, so it stands in as an empty name. Sizes are equal by
  // now, so this happens only when both are empty, and they then compare as equal.
  const std::string_view first_a = a.empty() ? std::string_view() : std::string_view(a.front());
  const std::string_view first_b = b.empty() ? std::string_view() : std::string_view(b.front());
  return first_a < first_b;
}

void order_domain_clusters(std::vector<std::vector<std::string>>& clusters) {
  std::stable_sort(clusters.begin(), clusters.end(), domain_cluster_before);
}

bool sqlite_table_stats_before(const TableStats& a, const TableStats& b) {
  // The condition asks whether the sizes decided, not who won: a contained false is a final answer
  // too. With sizes 100 and 100 it is nullopt, and the row counts decide.
  if (auto by_size = larger_present_first(a.total_bytes, b.total_bytes)) return *by_size;
  // Equal on both keys means "not before", as the sort requires.
  return larger_present_first(a.rows, b.rows).value_or(false);
}

void order_sqlite_table_stats(std::vector<TableStats>& tables) {
  std::stable_sort(tables.begin(), tables.end(), sqlite_table_stats_before);
}

bool library_entry_before(const std::optional<std::string>& rel_a, const std::optional<std::string>& rel_b) {
  if (rel_a.has_value() != rel_b.has_value()) return !rel_a.has_value();
  // Both are present or both absent here; two absent paths give false and so count as equal.
  return rel_a && std::string_view(*rel_a) < std::string_view(*rel_b);
}

void order_audit_day_files(std::vector<std::filesystem::path>& files) {
  // compare() works on path components, so /a/b/y precedes /a/b-c/x because "b" is less than
  // "b-c". Comparing the whole strings would reverse them, as '-' is a smaller byte than '/'.
  std::stable_sort(files.begin(), files.end(),
                   [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.compare(b) < 0; });
}

bool impact_entry_before(const ImpactOrderKey& a, const ImpactOrderKey& b) {
  const LinkStrength strength_a = a.strength.value_or(LinkStrength::assumed);
  const LinkStrength strength_b = b.strength.value_or(LinkStrength::assumed);
  // Relies on the enumerators of LinkStrength being ordered from weaker to stronger; reordering
  // them changes this list.
  if (strength_a != strength_b) return strength_a > strength_b;
  return a.text < b.text;
}

// Both times are parsed anew in every comparison, so a sort parses each text several times.
bool story_map_before(const StoryMapOrderKey& a, const StoryMapOrderKey& b) {
  const auto instant_a = rfc3339_instant(a.updated_at);
  const auto instant_b = rfc3339_instant(b.updated_at);
  // Times that don't read as instants go last, by their text, so that the
  // comparison stays a strict weak order.
  if (instant_a.has_value() != instant_b.has_value()) return instant_a.has_value();
  // Instants are compared, not texts, so two spellings of one moment fall through to the id.
  if (instant_a && *instant_a != *instant_b) return *instant_a > *instant_b;
  // Since both sides agree on being readable, a missing instant_a means that neither has one. The
  // texts then run in descending order, in line with the newest-first rule above.
  if (!instant_a && a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.id < b.id;
}

bool plan_statement_before(const PlanStatementOrderKey& a, const PlanStatementOrderKey& b) {
  // The tuples compare left to right, so a later field counts only when the ones before it are
  // equal. Phases follow the order of the MigrationPhase enumerators, which is therefore part of
  // this rule.
  return std::tie(a.phase, a.rank, a.item_position, a.position_in_item) <
         std::tie(b.phase, b.rank, b.item_position, b.position_in_item);
}

bool junction_link_before(const JunctionOrderKey& a, const JunctionOrderKey& b) {
  return std::tie(a.junction, a.first_table, a.second_table) < std::tie(b.junction, b.first_table, b.second_table);
}

}  // namespace pelmar
