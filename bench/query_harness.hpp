// run_query as the window calls it, through the command dispatcher, over one
// live connection of a temporary data folder; and the same run task with the
// row cap lifted, so that every row becomes an event; and a timed round of
// either from a fresh connection.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/query_commands.hpp"
#include "commands/query_run.hpp"
#include "commands/running_queries.hpp"
#include "conn_io/connection_store.hpp"
#include "counting_shell.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/task_runtime.hpp"
#include "dispatch/window_labels.hpp"
#include "registry/connection_registry.hpp"
#include "sessions/tab_sessions.hpp"

namespace pelmar::bench {

class QueryHarness {
 public:
  QueryHarness(Engine engine, std::string id, LiveConnection connection) : QueryHarness(engine, std::move(id)) {
    if (ready()) add_connection(std::move(connection));
  }
  // Ready but for the connection, which add_connection gives it.
  QueryHarness(Engine engine, std::string id) : engine_(engine), id_(std::move(id)), app_(shell_, states_, runtime_) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    auto store = std::make_shared<ConnectionStore>(folder_);
    ConnectionConfig profile;
    profile.id = id_;
    profile.name = "Benchmark";
    profile.engine = engine_;
    if (!save_connections_file(store->connections_file(), {profile})) return;
    states_.manage(store);
    states_.manage(registry_);
    states_.manage(sessions_);
    states_.manage(running_);
    dispatcher_ = std::make_unique<Dispatcher>(query_commands(), app_);
  }
  void add_connection(LiveConnection connection) {
    registry_->insert_live_connection(scoped_key_for_owner("main", id_), std::move(connection));
  }
  ~QueryHarness() {
    runtime_.shutdown();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  QueryHarness(const QueryHarness&) = delete;
  QueryHarness& operator=(const QueryHarness&) = delete;

  bool ready() const { return dispatcher_ != nullptr; }
  CountingShell& shell() { return shell_; }

  // Whether the command accepted the statement; shell().wait_for_end() then
  // gives the rows it forwarded.
  bool run_query(const std::string& query_id, const std::string& sql) {
    std::promise<Reply> answered;
    const nlohmann::json arguments = {{"id", id_}, {"sql", sql}, {"queryId", query_id}, {"tabId", "bench"}};
    dispatcher_->dispatch_command(Invocation{"run_query", payload_from_text(arguments.dump()), "main",
                                             [&answered](Reply reply) { answered.set_value(std::move(reply)); }});
    const Reply reply = answered.get_future().get();
    if (reply.outcome == Reply::Outcome::resolved) return true;
    std::fprintf(stderr, "run_query failed: %s\n", reply.json.c_str());
    return false;
  }

  // The tab's session of an earlier run_query, running `sql` with a row cap
  // above `rows`.
  bool run_uncapped(const std::string& sql, std::uint64_t rows, Clock::time_point start) {
    const std::string key = session_key(CallingWindow{"main"}, id_, "bench");
    auto session = sessions_->take_tab_session(key);
    if (!session) return false;
    start_query_run(app_, *sessions_, *running_,
                    QueryRun{"uncapped",
                             key,
                             id_,
                             "bench",
                             {},
                             PreparedStatement{sql, {}, analyse_statement(sql, engine_)},
                             nullptr,
                             std::move(session),
                             start,
                             nullptr},
                    rows + 1);
    return true;
  }

 private:
  Engine engine_;
  std::string id_;
  std::filesystem::path folder_;
  CountingShell shell_;
  StateRegistry states_;
  TaskRuntime runtime_;
  AppHandle app_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<TabSessions> sessions_ = std::make_shared<TabSessions>();
  std::shared_ptr<RunningQueries> running_ = std::make_shared<RunningQueries>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

// One timed round of Pelmar, from a fresh connection as a client program makes one: connecting (handshake
// included), the tab's session and the statement run to its "query:done". Every row an event (`every_row`: the
// session is opened by a first `SELECT 1`, then the run task gets the statement with its cap lifted), or
// run_query as the window calls it, capped. The peak is this round's: it starts over before the round.
// `repeat` capped runs of `sql` on one connection and one runtime, as a window runs query after query: the
// resident set after the first, the middle and the last run shows whether the streaming threads' memory stays flat.
template <class Connect>
bool report_repeated_runs(Engine engine, const Connect& connect, const std::string& sql, int repeat) {
  auto driver = connect();
  if (!driver) return false;
  QueryHarness harness(engine, "bench", LiveConnection(std::move(*driver)));
  if (!harness.ready()) return false;
  std::printf("resident set over %d capped runs on one connection:", repeat);
  for (int run = 1; run <= repeat; ++run) {
    harness.shell().reset();
    if (!harness.run_query("repeat", sql) || !harness.shell().wait_for_end()) return false;
    if (run == 1 || run == repeat / 2 || run == repeat) std::printf(" after run %d %.1f MiB;", run, resident_mib());
  }
  std::printf("\n");
  return true;
}

template <class Connect>
ClientRun timed_query_round(Engine engine, const Connect& connect, const std::string& sql, std::uint64_t rows,
                            bool every_row) {
  reset_peak_rss();
  // The window's data folder and commands exist long before a connection
  // opens: made outside the time, whose writes a busy disk may hold up.
  QueryHarness harness(engine, "bench");
  if (!harness.ready()) return {};
  const auto start = Clock::now();
  auto driver = connect();
  if (!driver) {
    std::fprintf(stderr, "connect failed: %s\n", driver.error().message.c_str());
    return {};
  }
  harness.add_connection(LiveConnection(std::move(*driver)));
  CountingShell& shell = harness.shell();
  std::optional<std::uint64_t> forwarded;
  if (every_row) {
    if (!harness.run_query("open", "SELECT 1") || !shell.wait_for_end()) return {};
    shell.reset();
    if (!harness.run_uncapped(sql, rows, start)) return {};
    forwarded = shell.wait_for_end();
    if (forwarded && *forwarded != rows) {
      std::fprintf(stderr, "%llu of %llu rows arrived\n", static_cast<unsigned long long>(*forwarded),
                   static_cast<unsigned long long>(rows));
      return {};
    }
  } else {
    if (!harness.run_query("capped", sql)) return {};
    forwarded = shell.wait_for_end();
  }
  if (!forwarded) return {};
  ClientRun run{true, Clock::now() - start, peak_rss_mib()};
  report(every_row ? "run task, every row an event" : "run_query (10,000 rows forwarded)", rows, run.elapsed,
         run.peak_mib);
  std::printf("(%.1f MiB of scripts for the window)\n", static_cast<double>(shell.script_bytes()) / (1 << 20));
  return run;
}

inline void print_cap_against_limit(const char* how, std::uint64_t rows, const std::vector<ClientRun>& capped,
                                    const std::vector<ClientRun>& limited) {
  const double capped_ms = std::chrono::duration<double, std::milli>(median_run(capped).elapsed).count();
  const double limited_ms = std::chrono::duration<double, std::milli>(median_run(limited).elapsed).count();
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf(
      "capped run_query of %llu rows %.1f ms %s, with LIMIT 10000 %.1f ms %s, %s: ratio %.2f; medians of %zu "
      "alternating rounds; load %s\n",
      static_cast<unsigned long long>(rows), capped_ms, range_text(capped).c_str(), limited_ms,
      range_text(limited).c_str(), how, capped_ms / limited_ms, capped.size(), load.c_str());
}

// The capped run as the window makes it against the same statement with
// LIMIT 10000, each round from a fresh connection, alternating: at the cap the
// read stops and the statement ends on the server, so the two should be close.
// Then the same pair on one connection, as a window runs them. Each line ends
// with the machine's load averages.
template <class Connect>
bool report_cap_against_limit(Engine engine, const Connect& connect, const std::string& sql, std::uint64_t rows,
                              int runs) {
  std::vector<ClientRun> capped;
  std::vector<ClientRun> limited;
  for (int round = 0; round < runs; ++round) {
    const auto side = [&](std::vector<ClientRun>& into, const std::string& text, std::uint64_t count) {
      into.push_back(timed_query_round(engine, connect, text, count, false));
      return into.back().ok;
    };
    if (!take_turns(
            round, [&] { return side(capped, sql, rows); },
            [&] { return side(limited, sql + " LIMIT 10000", 10000); })) {
      return false;
    }
  }
  print_cap_against_limit("from a fresh connection", rows, capped, limited);
  // As a window runs them: one connection, whose pool keeps the connections the stop used.
  auto driver = connect();
  if (!driver) return false;
  QueryHarness harness(engine, "bench", LiveConnection(std::move(*driver)));
  if (!harness.ready() || !harness.run_query("open", "SELECT 1") || !harness.shell().wait_for_end()) return false;
  capped.clear();
  limited.clear();
  for (int round = 0; round <= runs; ++round) {
    const auto side = [&](bool cap) {
      harness.shell().reset();
      const auto start = Clock::now();
      if (!harness.run_query("warm", cap ? sql : sql + " LIMIT 10000") || !harness.shell().wait_for_end()) return false;
      // The first round warms the pool up.
      if (round > 0) (cap ? capped : limited).push_back(ClientRun{true, Clock::now() - start, 0});
      return true;
    };
    if (!take_turns(
            round, [&] { return side(true); }, [&] { return side(false); }))
      return false;
  }
  print_cap_against_limit("on one connection", rows, capped, limited);
  return true;
}

}  // namespace pelmar::bench
