#include "datamap_cmd/story_link_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "datamap/map_store.hpp"
#include "datamap_cmd/link_verify.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "datamap_cmd/row_reads.hpp"
#include "drivers/mod/driver.hpp"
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

// The sample a record is followed from is the window's one read, so where the connection's model is kept it is
// one read-only transaction that confirms that model, as a sample of the map is.
Result<FollowStart> follow_start_command(std::string id, std::string node, CallingWindow window, AppHandle& app) {
  auto frame = map_for_read(window, app, id);
  if (!frame) return fail(std::move(frame).error());
  std::optional<HiddenColumns> gate;
  const FollowStartSteps steps{
      .is_hidden = [&](std::string_view column) { return is_hidden_column(*gate, column); },
      // The gate is read once the node is known to be a table, before its key.
      .primary_key = [&](const TableInfo& table) -> Result<std::vector<std::string>> {
        auto loaded = load_column_gate(app, *frame);
        if (!loaded) return fail(std::move(loaded).error());
        gate = std::move(*loaded);
        return driver_call_within<std::vector<std::string>>(
            app.runtime(), kMapReadLimit,
            [driver = frame->connection.driver, table] { return driver->primary_key(table); });
      },
      .read_sample = [&]() -> Result<SampledRows> {
        auto sample = sample_in_one_read(app, *frame, node, kMapReadLimit);
        if (!sample) return fail(std::move(sample).error());
        return SampledRows{std::move(sample->columns), std::move(sample->rows), std::move(sample->masked)};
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
