// Draws a table map of 50 tables, 70 links and 12 steps on a data map of
// 2,000 tables (50 row probes, answered in memory), then lists 300 stored
// maps of about 1 MB each; reports the times and the peak memory.
//
// Usage: storymap_bench [MAPS [KB EACH]] (default 300 of 1000 KB). The files
// are temporary.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.hpp"
#include "records/record_io.hpp"
#include "storymap/story_store.hpp"
#include "storymap/table_map_drawing.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;
using Json = nlohmann::json;

namespace {

std::string table_name(std::size_t index) { return "table_" + std::to_string(index); }
// Nodes and edges both take their ids from here, so the ends of an edge match its nodes: index 7
// gives "t:public.table_7".
std::string table_id(std::size_t index) { return "t:public." + table_name(index); }

// 2,000 tables, each with a declared key to the next.
pelmar::DataMap big_map() {
  pelmar::DataMap map;
  for (std::size_t index = 0; index < 2000; ++index) {
    map.nodes.push_back({table_id(index), pelmar::NodeKind::table, "public", table_name(index), std::nullopt,
                         static_cast<std::int64_t>(index), std::nullopt, std::nullopt});
    // The modulo closes the chain into a ring: table_1999 points back to table_0, so no edge names
    // a table outside the map.
    map.edges.push_back({"e" + std::to_string(index),
                         table_id(index),
                         table_id((index + 1) % 2000),
                         {{pelmar::EvidenceKind::declared_fk, "fk", {"next_id"}, {"id"}, "2024-01-01T00:00:00Z"}}});
  }
  return map;
}

// The tables spread over the map, so every lookup scans it.
Json drawing_call() {
  Json tables = Json::array();
  for (std::size_t index = 0; index < 50; ++index) {
    // The lanes alternate, starting with "b" at index 0, and have to be among the lane ids
    // declared in the returned object.
    tables.push_back({{"name", table_name(index * 40)}, {"lane", index % 2 ? "a" : "b"}, {"note", "what it holds"}});
  }
  Json links = Json::array();
  for (std::size_t index = 0; index < 70; ++index) {
    // Both ends are multiples of 40 below 2000, so they are among the tables listed above. Index 0
    // links table_0 to table_40 and index 1 links table_40 to table_320. No table links to itself,
    // and indexes 50 to 69 repeat the pairs of 0 to 19.
    links.push_back({{"from", table_name((index % 50) * 40)}, {"to", table_name(((index * 7 + 1) % 50) * 40)}});
  }
  Json steps = Json::array();
  for (std::size_t index = 0; index < 12; ++index) {
    steps.push_back({{"title", "Step"}, {"text", "what happens"}, {"tables", {table_name(index * 40)}}});
  }
  return {{"title", "Big"},
          {"lanes", Json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}}})},
          {"tables", tables},
          {"links", links},
          {"steps", steps}};
}

// A map whose notes make its file about `bytes` long.
pelmar::StoryMap sized_map(std::size_t bytes) {
  pelmar::StoryMap map;
  map.title = "Stored";
  map.lanes = {{"a", "A", "table"}};
  const std::string note(1000, 'n');
  // Each table counts as its 1,000-byte note plus an estimated 200 bytes for its other fields, so
  // 1,000,000 bytes take 834 tables. The real length differs somewhat, which is why main prints
  // the size of the serialized file.
  for (std::size_t size = 0; size < bytes; size += note.size() + 200) {
    map.tables.push_back({"t:public.x", "x", "public", "a", "table", note, pelmar::Status::in_use, 1});
  }
  return map;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t maps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  // A KB is 1,000 bytes here, not 1,024.
  const std::size_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000) * 1000;
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-storymap-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
  // string, and the folder path is taken from it only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder(pattern);
  const auto store = std::make_shared<pelmar::StoryStore>(pelmar::new_story_store(folder / "storymaps"));

  pelmar::TableMapChat chat;
  chat.connection_id = "bench";
  chat.chat_id = "chat";
  chat.store = store;
  // The map is built once, when the lambda is created, and each call hands out the same shared
  // pointer. Building 2,000 tables thus stays outside the time measured below.
  chat.chat_map = [map = std::make_shared<const pelmar::DataMap>(
                       big_map())]() -> pelmar::Result<std::shared_ptr<const pelmar::DataMap>> { return map; };
  std::size_t probes = 0;
  // The answers alternate, false for the first probe and true for the second. The counter is
  // captured by reference and doubles as the count in the drawing's report.
  chat.probe_has_rows = [&probes](std::string_view) -> std::optional<bool> { return ++probes % 2 == 0; };
  const Json call = drawing_call();
  const auto start = Clock::now();
  auto drawn = pelmar::run_create_table_map(chat, call);
  const auto drew = Clock::now();
  if (!drawn) {
    std::fprintf(stderr, "drawing failed: %s\n", drawn.error().message.c_str());
    return 1;
  }
  report("create_table_map 50 tables, 70 links", probes, drew - start, peak_rss_mib());

  const pelmar::StoryMap stored = sized_map(bytes);
  for (std::size_t index = 0; index < maps; ++index) {
    if (!pelmar::put_story_map(*store, "bench", std::nullopt, stored, std::nullopt)) return 1;
  }
  // The clock starts after the files are written, so only the listing is timed.
  const auto listing = Clock::now();
  auto listed = pelmar::list_story_maps(*store, "bench");
  const auto listed_at = Clock::now();
  if (!listed) return 1;
  // Serialized just to learn the file length, after the listing's end time was taken; a failure
  // prints 0 bytes.
  const auto file_text =
      pelmar::record::to_file_json(pelmar::StoryFile{"pelmar-storymap", 1, "x", "bench", std::nullopt, stored, {}});
  std::printf("each map file: %zu bytes\n", file_text ? file_text->size() : 0);
  report("storymap_list", listed->size(), listed_at - listing, peak_rss_mib());
  std::error_code ignored;
  // The overload with an error code does not throw for a failed removal, so leftover files do not
  // turn a finished run into a failure.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
