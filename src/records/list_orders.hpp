// The fixed orders of lists that other subsystems produce. Each is a
// comparison ("before") on the fields that decide it, applied with a stable
// sort so that equal elements keep their order of production. Texts compare
// by their UTF-8 bytes (upper case before lower case).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class LinkStrength;
enum class MigrationPhase;
struct TableStats;

// Sorts stably by `before` applied to the keys that `key_of` reads.
template <class Item, class KeyOf, class Before>
void stable_order(std::vector<Item>& items, KeyOf key_of, Before before) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return before(key_of(a), key_of(b)); });
}

// Domain suggestions: larger clusters first, then by the first (already
// sorted) table name.
bool domain_cluster_before(const std::vector<std::string>& a, const std::vector<std::string>& b);
void order_domain_clusters(std::vector<std::vector<std::string>>& clusters);

// SQLite table statistics: by total size, then row count, each larger
// first with an absent value after every present one.
bool sqlite_table_stats_before(const TableStats& a, const TableStats& b);
void order_sqlite_table_stats(std::vector<TableStats>& tables);

// The query library listing: entries without a relative path first, then
// by the relative path.
bool library_entry_before(const std::optional<std::string>& rel_a, const std::optional<std::string>& rel_b);

// Audit day files: the platform's path order, component by component.
void order_audit_day_files(std::vector<std::filesystem::path>& files);

// Data-map impact entries: stronger link first (an entry without one counts
// as assumed), then by text.
struct ImpactOrderKey {
  std::optional<LinkStrength> strength;
  std::string_view text;
};
bool impact_entry_before(const ImpactOrderKey& a, const ImpactOrderKey& b);

// Story maps: most recently updated first (RFC 3339 times compared as
// instants; texts that are no such time after them, by text), equal times by
// id.
struct StoryMapOrderKey {
  std::string_view updated_at;
  std::string_view id;
};
bool story_map_before(const StoryMapOrderKey& a, const StoryMapOrderKey& b);

// Statements of a change plan chosen for applying: phase, rank, the
// position of the diff item in the plan, the position inside the item.
struct PlanStatementOrderKey {
  MigrationPhase phase;
  std::uint64_t rank = 0;
  std::size_t item_position = 0;
  std::size_t position_in_item = 0;
};
bool plan_statement_before(const PlanStatementOrderKey& a, const PlanStatementOrderKey& b);

// Junction links: the junction table, then the two tables it links.
struct JunctionOrderKey {
  std::string_view junction;
  std::string_view first_table;
  std::string_view second_table;
};
bool junction_link_before(const JunctionOrderKey& a, const JunctionOrderKey& b);

}  // namespace pelmar
