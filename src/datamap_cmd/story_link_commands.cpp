#include "datamap_cmd/story_link_commands.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "datamap/build/catalog_sources.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "drivers/mod/driver.hpp"
#include "gate/read_tx/read_only_runner.hpp"
#include "storymap/link_check.hpp"

namespace pelmar {
namespace {

Result<LinkCheckReply> storymap_check_link(std::string id, std::string map, std::string link, CallingWindow window,
                                           AppHandle& app) {
  // The connection is answered for before the story file is read.
  if (auto connection = command_connection(window, app, id); !connection) return fail(std::move(connection).error());
  auto stories = managed<StoryStore>(app);
  if (!stories) return fail(std::move(stories).error());
  auto maps = managed<MapStore>(app);
  if (!maps) return fail(std::move(maps).error());
  std::optional<MapFrame> frame;
  std::optional<CheckedLink> checked;
  const LinkCheckSteps steps{
      .load_map = [&]() -> Result<std::shared_ptr<const DataMap>> {
        auto loaded = map_for_command(window, app, id, false);
        if (!loaded) return fail(std::move(loaded).error());
        SharedDataMap shared = loaded->map;
        frame = std::move(*loaded);
        return shared;
      },
      .verify = [&](const DataMap& data_map, std::string_view from, std::string_view to) -> Result<VerifyOutcome> {
        auto gate = load_column_gate(app, *frame);
        if (!gate) return fail(std::move(gate).error());
        auto outcome = verify_edge(map_reads(app, *frame, *gate), utc_now_rfc3339(), *gate, data_map, from, to);
        if (!outcome) return fail(std::move(outcome).error());
        checked = std::move(*outcome);
        return checked->outcome;
      },
      .store_outcome = [&](const VerifyOutcome&) { return store_check_outcome(maps->get(), id, *checked); },
      .invalidate =
          [&] {
            if (MapCache* cache = app.states().find<MapCache>()) invalidate_maps(*cache, id);
          },
  };
  return check_story_link(stories->get(), id, map, link, steps);
}

std::uint64_t sub_second_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

// The column read of the map's build takes one table on these engines; on
// another it reads the whole catalog, and the driver's own key read serves.
bool reads_key_with_sample(Engine engine) {
  return engine == Engine::postgres || engine == Engine::mysql || engine == Engine::sqlite;
}

// The table's primary-key columns in key order, from the map's own column
// read of that table on `session`. MySQL/MariaDB number every key column 1:
// they keep the table's column order.
Result<std::vector<std::string>> key_columns_on(SqlSession& session, Engine engine, const TableInfo& table) {
  const std::vector<TableInfo> wanted{table};
  auto columns = read_catalog_columns(session, engine, &wanted);
  if (!columns) return fail(std::move(columns).error());
  std::vector<CatalogColumn> key;
  for (CatalogColumn& column : *columns) {
    if (column.pk_position > 0 && column.table == table.name) key.push_back(std::move(column));
  }
  std::ranges::stable_sort(key, {}, &CatalogColumn::pk_position);
  std::vector<std::string> names;
  names.reserve(key.size());
  for (CatalogColumn& column : key) names.push_back(std::move(column.column));
  return names;
}

// The sample a record is followed from is the window's one read, and the
// table's key is read inside it before its rows: where the connection's
// model is kept, a follow start is one read-only transaction that confirms
// that model, as a sample of the map is.
Result<FollowStart> follow_start_command(std::string id, std::string node, CallingWindow window, AppHandle& app) {
  auto frame = map_for_read(window, app, id);
  if (!frame) return fail(std::move(frame).error());
  std::optional<HiddenColumns> gate;
  const FollowStartSteps steps{
      .is_hidden = [&](std::string_view column) { return is_hidden_column(*gate, column); },
      // The gate is read once the node is known to be a table, before its key.
      .read_sample = [&](const TableInfo& table, const KeyJudge& judge_key) -> Result<SampledRows> {
        auto loaded = load_column_gate(app, *frame);
        if (!loaded) return fail(std::move(loaded).error());
        gate = std::move(*loaded);
        SqlDriver& driver = *frame->connection.driver;
        const Engine engine = frame->connection.config.engine;
        std::optional<std::vector<std::string>> key;
        const BeforeSampleRead read_key = [&](SqlSession& session) -> Result<void> {
          auto read = key_columns_on(session, engine, table);
          if (!read) return fail(std::move(read).error());
          key = std::move(*read);
          return judge_key(*key);
        };
        if (!reads_key_with_sample(engine)) {
          auto read = driver_call_within<std::vector<std::string>>(
              app.runtime(), kMapReadLimit,
              [driver = frame->connection.driver, table] { return driver->primary_key(table); });
          if (!read) return fail(std::move(read).error());
          if (auto judged = judge_key(*read); !judged) return fail(std::move(judged).error());
          key = std::move(*read);
        }
        auto sample = sample_in_one_read(app, *frame, node, kMapReadLimit,
                                         reads_key_with_sample(engine) ? read_key : BeforeSampleRead());
        if (!sample) return fail(std::move(sample).error());
        // A sample with no column to read took no session.
        if (!key) {
          auto read = run_read_only(app.runtime(), driver, engine, kMapReadLimit, read_key);
          if (!read) return fail(std::move(read).error());
        }
        return SampledRows{std::move(sample->columns), std::move(sample->rows), std::move(sample->masked),
                           std::move(*key)};
      },
      .sub_second_nanos = &sub_second_nanos,
  };
  return storymap_follow_start(*frame->map, node, steps);
}

}  // namespace

std::vector<CommandSpec> story_link_commands() {
  using namespace command;
  return {
      task("storymap_check_link", &storymap_check_link, arg<std::string>("id"), arg<std::string>("map"),
           arg<std::string>("link"), window(), app()),
      task("storymap_follow_start", &follow_start_command, arg<std::string>("id"), arg<std::string>("node"), window(),
           app()),
  };
}

}  // namespace pelmar
