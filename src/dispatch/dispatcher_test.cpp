#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "dispatch/test_app.hpp"
#include "records/record_codec.hpp"

namespace pelmar {
namespace {

// Atomic because connect is a task command: it may increment on another thread than the test that
// reads the value.
struct Counter {
  std::atomic<int> value{0};
};

// An empty object leaves verbose at its default, so {} answers true. The record name is part of
// the rejection text: null gives "expected struct Options".
struct Options {
  bool verbose = true;
  static constexpr std::string_view kRecordName = "Options";
  static constexpr auto record_fields() { return std::tuple{record::defaulted("verbose", &Options::verbose)}; }
};

Result<std::string> write_text(std::string path, std::string contents) { return path + "=" + contents; }
// An empty optional is a success, not an error: the reply is resolved with the body null.
Result<std::optional<std::string>> with_chart(std::string text, std::optional<std::string> name) {
  if (!name) return std::optional<std::string>();
  return std::optional<std::string>(text + ":" + *name);
}
Result<void> bump(Counter& counter) {
  ++counter.value;
  return {};
}
// Echoes the label of the calling window, so a test can see which one reached the command.
Result<std::string> who_calls(CallingWindow window) { return window.label; }
Result<void> nothing() { return {}; }
Result<bool> set_options(Options options) { return options.verbose; }
// Fails by returning an error, whereas throws() lets an exception escape; the two take different
// ways to a rejection.
Result<int> fails() { return fail(AppError::query("nope")); }
Result<int> throws() { throw std::runtime_error("boom"); }
// The byte 0xff never occurs in valid UTF-8, so the command itself succeeds and the failure comes
// from writing its result as JSON.
Result<std::filesystem::path> bad_path() { return std::filesystem::path("bad\xff"); }

std::vector<CommandSpec> test_table() {
  using namespace command;
  // Argument descriptors stand in the order of the function's parameters, and the first one that
  // fails decides the rejection.
  return {
      sync("write_text_file", &write_text, arg<std::string>("path"), arg<std::string>("contents")),
      sync("library_with_chart", &with_chart, arg<std::string>("text"), opt<std::string>("name")),
      task("connect", &bump, state<Counter>("state")),
      task("preview_connection_import", &who_calls, window()),
      task("list_jobs", &fails),
      task("cancel_job", &throws),
      sync("set_query_options", &set_options, arg<Options>("options")),
      sync("remember_file", &bad_path),
  };
}

// Puts a plain message into the escaped JSON form that Reply::json holds, so expected texts can be
// written unescaped.
std::string text_of(std::string_view message) {
  std::string json;
  json::append_escaped(json, message);
  return json;
}

TEST(Dispatcher, NamesMatchExactlyAndUnknownNamesAreDeclined) {
  TestApp app(test_table());
  // connect takes this state; without it the known name would still be rejected, for a state that
  // is not managed.
  app.states().manage(std::make_shared<Counter>());
  // The declined names differ from connect by case, by a trailing space or by being a mere prefix,
  // so any trimming, case folding or prefix match would show up here.
  const std::pair<std::string_view, bool> cases[] = {
      {"connect", true}, {"preview_connection_import", true}, {"Connect", false}, {"connect ", false},
      {"conn", false},   {"plugin:window|show", false},       {"", false},
  };
  for (const auto& [name, known] : cases) {
    Reply reply = app.call(name);
    if (known) {
      EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << name;
    } else {
      EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << name;
      EXPECT_EQ(reply.json, text_of(fmt::format("Command {} not found", name)));
    }
  }
}

TEST(Dispatcher, ArgumentFailuresAreAnsweredWithTheirExactText) {
  TestApp app(test_table());
  const struct {
    std::string_view command;
    std::string_view arguments;
    std::string_view rejection;
  } cases[] = {
      {"write_text_file", "{}",
       "invalid args `path` for command `write_text_file`: command write_text_file missing required key path"},
      {"write_text_file", R"({"path": "a"})",
       "invalid args `contents` for command `write_text_file`: command write_text_file missing required key contents"},
      {"write_text_file", R"({"path": 5, "contents": 1})",
       "invalid args `path` for command `write_text_file`: invalid type: integer `5`, expected a string"},
      {"set_query_options", R"({"options": null})",
       "invalid args `options` for command `set_query_options`: invalid type: null, expected struct Options"},
      {"library_with_chart", R"({"text": "t", "name": 3})",
       "invalid args `name` for command `library_with_chart`: invalid type: integer `3`, expected a string"},
      {"write_text_file", "[1, 2]",
       "invalid args `path` for command `write_text_file`: command write_text_file missing required key path"},
      {"connect", "{}",
       "state not managed for field `state` on command `connect`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& call : cases) {
    Reply reply = app.call(call.command, call.arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << call.arguments;
    EXPECT_EQ(reply.json, text_of(call.rejection)) << call.arguments;
  }
}

TEST(Dispatcher, BytesPayloadIsRefused) {
  TestApp app(test_table());
  // The callback writes to this local by reference, which works because a synchronous command
  // answers before dispatch_command returns.
  std::optional<Reply> answer;
  Invocation invocation{"write_text_file", BytesPayload{{1, 2}}, "main", [&](Reply reply) { answer = reply; }};
  ASSERT_TRUE(app.dispatcher().dispatch_command(std::move(invocation)));
  ASSERT_TRUE(answer) << "a synchronous command answers inside the call";
  EXPECT_EQ(answer->json, text_of("invalid args `path` for command `write_text_file`: command write_text_file "
                                  "expected a value for key path but the IPC call used a bytes payload"));
}

TEST(Dispatcher, RunsCommandsAndWritesTheirResults) {
  TestApp app(test_table());
  // The test keeps its own shared pointer to read the count after the calls.
  auto counter = std::make_shared<Counter>();
  app.states().manage(counter);
  const struct {
    std::string_view command;
    std::string_view arguments;
    std::string_view body;
  } cases[] = {
      {"write_text_file", R"({"path": "p", "contents": "c", "extra": true})", R"("p=c")"},
      {"library_with_chart", R"({"text": "t"})", "null"},
      {"library_with_chart", R"({"text": "t", "name": null})", "null"},
      {"library_with_chart", R"({"text": "t", "name": "n"})", R"("t:n")"},
      {"connect", "{}", "null"},
      {"set_query_options", R"({"options": {}})", "true"},
      {"set_query_options", R"({"options": {"verbose": false}})", "false"},
  };
  // An unknown key such as extra is ignored, and a missing name and a null name both reach the
  // command as an empty optional.
  for (const auto& call : cases) {
    Reply reply = app.call(call.command, call.arguments);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.json;
    EXPECT_EQ(reply.json, call.body) << call.command << " " << call.arguments;
  }
  // The table of cases calls connect once, so a count of 2 would mean that one call ran the
  // command twice.
  EXPECT_EQ(counter->value, 1);
  EXPECT_EQ(app.call("preview_connection_import", "{}", "tab__main__ab").json, R"("tab__main__ab")");
}

// A returned error keeps its own kind and message. An escaped exception becomes kind internal,
// with the command's name in front of what() as in "cancel_job failed: boom". A result that can't
// be written is rejected with a bare string instead of an object.
TEST(Dispatcher, FailuresBecomeRejections) {
  TestApp app(test_table());
  EXPECT_EQ(app.call("list_jobs").json, R"({"detail":null,"kind":"queryError","message":"nope"})");
  EXPECT_EQ(app.call("cancel_job").json,
            R"({"detail":null,"kind":"internal","message":"pelmar: command cancel_job failed: boom"})");
  EXPECT_EQ(app.call("remember_file").json, text_of("JSON error: path contains invalid UTF-8 characters"));
}

TEST(Dispatcher, TaskCommandsRunOffTheCallingThreadAndSyncOnesOnIt) {
  std::vector<CommandSpec> table;
  table.push_back(command::sync("sync_thread", &nothing));
  table.push_back(command::task("task_thread", &nothing));
  TestApp app(std::move(table));
  std::thread::id sync_id;
  std::thread::id task_id;
  // A task may answer after dispatch_command has returned, so the test needs a signal to wait for.
  std::promise<void> done;
  Invocation sync_call{"sync_thread", payload_from_text("{}"), "main",
                       [&](Reply) { sync_id = std::this_thread::get_id(); }};
  app.dispatcher().dispatch_command(std::move(sync_call));
  Invocation task_call{"task_thread", payload_from_text("{}"), "main", [&](Reply) {
                         task_id = std::this_thread::get_id();
                         // Set after task_id is stored: the waiting thread then sees the finished
                         // write. In the other order it could read task_id while it is being
                         // written.
                         done.set_value();
                       }};
  app.dispatcher().dispatch_command(std::move(task_call));
  // Also keeps the locals captured by reference alive until the task's callback has used them.
  done.get_future().wait();
  EXPECT_EQ(sync_id, std::this_thread::get_id());
  EXPECT_NE(task_id, std::this_thread::get_id());
}

}  // namespace
}  // namespace pelmar
