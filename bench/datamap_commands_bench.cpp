// The data-map commands' own computation on a large map: 2,000 tables and
// 10,000 links. Reports domain suggestions (median of 5; the bar is 1 s)
// and the impact of one table with 2,000 saved-query files and 5,000
// history entries to examine (median of 5; the bar is 2 s), the database's
// definition search aside; then what touches that table from the same files
// and history.
//
//   build/bench/datamap_commands_bench
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "datamap/build/sql_refs.hpp"
#include "datamap/ids.hpp"
#include "datamap_cmd/impact.hpp"
#include "datamap_cmd/suggest.hpp"
#include "datamap_cmd/touches.hpp"
#include "large_map.hpp"

using namespace pelmar;
using namespace pelmar::bench;

int main() {
  const DataMap map = large_map(
      {EvidenceKind::declared_fk, EvidenceKind::user_vfk, EvidenceKind::observed_history, EvidenceKind::inferred_name});
  std::size_t suggested = 0;
  const double suggest_ms = median_ms(5, [&] { suggested = suggest_domains(map, {}).size(); });
  std::printf("suggestions: %d tables, %d links, %zu records, median %.1f ms\n", kMapTables, kMapLinks, suggested,
              suggest_ms);

  std::vector<LibraryEntry> files;
  for (int i = 0; i < 2000; ++i) {
    LibraryEntry entry;
    entry.path = "/lib/q" + std::to_string(i) + ".sql";
    entry.rel = "q" + std::to_string(i) + ".sql";
    entry.text = "SELECT a.id, b.name FROM public.t" + std::to_string(i % kMapTables) + " a JOIN public.t" +
                 std::to_string((i + 1) % kMapTables) + " b ON b.parent_id = a.id WHERE a.id > 10";
    entry.size = entry.text->size();
    files.push_back(std::move(entry));
  }
  std::vector<HistoryEntry> history;
  for (int i = 0; i < 5000; ++i) {
    HistoryEntry entry;
    entry.connection_id = "c";
    entry.sql = "SELECT * FROM public.t" + std::to_string(i % 50) + " WHERE id = " + std::to_string(i);
    entry.started_at_ms = i;
    entry.status = "ok";
    history.push_back(std::move(entry));
  }
  const auto target = impact_of_object(map, map_table(7));
  if (!target) return 1;
  std::size_t users = 0;
  const double impact_ms = median_ms(5, [&] {
    ObjectImpact impact;
    impact.objects = impact_users(map, *target, Engine::postgres, {});
    const TableNameIndex index = build_name_index(map.nodes);
    impact.saved_queries = impact_saved_queries(files, *target, Engine::postgres, index);
    add_impact_history(impact, history, *target, Engine::postgres, index, map_known_names(map));
    users = impact.objects.size() + impact.saved_queries.size() + impact.history_count;
  });
  std::printf("impact: 2000 library files, 5000 history entries, %zu hits, median %.1f ms\n", users, impact_ms);

  const auto touch_target = resolve_touch_target(map, map_table(7));
  if (!touch_target) return 1;
  std::size_t touches = 0;
  const double touches_ms = median_ms(5, [&] {
    const TouchesResult result = touches_from({}, files, history, map, *touch_target, Engine::postgres);
    touches = result.reads.size() + result.writes.size();
  });
  std::printf("touches: 2000 library files, 5000 history entries, %zu entries, median %.1f ms\n", touches, touches_ms);
  return 0;
}
