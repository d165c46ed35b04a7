// Lists a connection's saved conversations (each file read, opened and
// parsed for its summary) and saves one of the largest size allowed;
// reports the times and the peak memory.
//
// Usage: conversation_store_bench [CONVERSATIONS [KB EACH]] (default 500 of
// 100 KB). The key is kept in memory; the files are temporary.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/store/conversation_seal.hpp"
#include "ai/store/conversation_store.hpp"
#include "bench_support.hpp"
#include "credentials/memory_store.hpp"
#include "records/connection_config.hpp"
#include "records/conversation_records.hpp"
#include "records/record_io.hpp"

using pelmar::bench::Clock;
using pelmar::bench::peak_rss_mib;
using pelmar::bench::report;

namespace {

// The index becomes eight zero-padded hex digits at the front: 500 gives
// 000001f4-0000-4000-8000-000000000000. Up to eight digits that makes 36 characters, which fit in
// the buffer with the terminator.
std::string conversation_id(std::size_t index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08zx-0000-4000-8000-000000000000", index);
  return text;
}

// Turns of question, answer and a small result, about `bytes` of JSON in all.
pelmar::StoredConversation conversation_of(std::size_t index, std::size_t bytes) {
  pelmar::StoredConversation conversation;
  conversation.id = conversation_id(index);
  conversation.connection_id = "bench";
  conversation.title = "Conversation " + std::to_string(index);
  const std::string answer(900, 'a');
  // Counts the JSON of the turns alone, not the fields around them. The size is tested before a
  // turn is added, so the total passes `bytes` by less than one turn, and a `bytes` of 0 gives no
  // turns at all.
  std::size_t written = 0;
  for (int turn = 0; written < bytes; ++turn) {
    nlohmann::json value = {
        {"id", turn},
        {"text", "How many orders came in on day " + std::to_string(turn) + "?"},
        {"blocks", nlohmann::json::array({{{"kind", "text"}, {"text", answer}},
                                          {{"kind", "tool"},
                                           {"ui",
                                            {{"kind", "table"},
                                             {"connection", {{"id", "bench"}}},
                                             {"columns", {"day", "orders"}},
                                             {"rows", nlohmann::json::array({{turn, 42}, {turn + 1, 17}})}}}}})}};
    // Measured before the move below, which gives the value's contents away.
    written += value.dump().size();
    conversation.turns.push_back(std::move(value));
  }
  return conversation;
}

// Processor time used so far by all threads of this process, in seconds; only the difference
// between two calls is of use.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const std::size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  // mkdtemp replaces the X's in this string itself, so the folder's path is taken from it only
  // after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-conversations-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder(pattern);

  pelmar::MemoryCredentialStore credentials;
  const pelmar::ConversationStore store(folder / "assistant" / "conversations",
                                        std::make_shared<pelmar::ConversationKeyCache>(credentials));
  pelmar::ConnectionConfig connection;
  // The same id as in conversation_of and in the listing below; the three must stay equal.
  connection.id = "bench";
  connection.name = "Bench";

  // Each conversation is built inside the timed loop, so the save figure includes making its JSON.
  const auto start = Clock::now();
  for (std::size_t index = 0; index < count; ++index) {
    auto saved =
        pelmar::save_conversation(store, connection, {connection}, conversation_of(index, kib * 1024), std::nullopt);
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
      return 1;
    }
  }
  // Ends the saving time and starts the listing time.
  const auto saved = Clock::now();
  const double cpu_before = cpu_seconds();
  auto listed = pelmar::list_conversations(store, "bench");
  const double cpu_listing = cpu_seconds() - cpu_before;
  const auto done = Clock::now();
  // A listing that succeeds but returns fewer or more conversations than were saved also stops the
  // run, so no time is reported for partial work.
  if (!listed || listed->chats.size() != count) {
    std::fprintf(stderr, "listing failed\n");
    return 1;
  }
  // Both peaks are read after the listing, so each covers saving and listing together.
  report("save conversations", count, saved - start, peak_rss_mib());
  report("list_conversations", count, done - saved, peak_rss_mib());
  // The wall time above grows with the machine's load; the CPU time less so.
  std::printf("list_conversations CPU time %.3f s\n", cpu_listing);

  // The largest conversation the store takes: one turn filling 16 MiB of JSON.
  pelmar::StoredConversation largest = conversation_of(count, 0);
  // An empty text first, to measure what everything around it takes.
  largest.turns = {nlohmann::json{{"text", ""}}};
  // Set before the measurement, so that whatever they add to the JSON is part of `base`.
  largest.created_at = largest.updated_at = 1000000000000;
  const std::size_t base = pelmar::record::to_compact_json(largest)->size();
  // An x needs no escaping, so each adds one byte: with a `base` of 300, the text gets the limit
  // less 300 and the whole record comes to the limit exactly.
  largest.turns = {nlohmann::json{{"text", std::string(pelmar::kMaxConversationBytes - base, 'x')}}};
  // The large record is already built here, so this time is that of the save alone.
  const auto before_large = Clock::now();
  auto large = pelmar::save_conversation(store, connection, {connection}, std::move(largest), std::nullopt);
  const auto after_large = Clock::now();
  if (!large) {
    std::fprintf(stderr, "16 MiB save failed: %s\n", large.error().message.c_str());
    return 1;
  }
  report("save one 16 MiB conversation", 1, after_large - before_large, peak_rss_mib());
  std::printf("sealed file of the 16 MiB conversation: %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size(
                  folder / "assistant" / "conversations" / "bench" / (conversation_id(count) + ".json"))));
  std::error_code ignored;
  // With the error code a failed removal doesn't throw, and the finished benchmark still returns
  // 0.
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
