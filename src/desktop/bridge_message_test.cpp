/*
 * Checks the bridge's text protocol without a browser: JSON messages go in, and the parsed
 * alternative, the refusal reason, the envelope or the script text is compared. Most expectations
 * are exact texts, so key order, spacing and the wording of reasons are fixed by them. The queue
 * test parses the scripts back into events, and the last test holds the event writer against the
 * JSON library's own dump.
 */
#include "desktop/bridge_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pelmar {
namespace {

TEST(BridgeMessage, InvokeCarriesNameAndArguments) {
  auto message =
      parse_bridge_message(R"({"kind":"invoke","cmd":"open_tab_window","args":{"title":"T","bounds":null}})");
  // get_if gives null for any other alternative, and the ASSERT then ends the test before the
  // pointer is used.
  auto* invoke = std::get_if<InvokeMessage>(&message);
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(invoke->command, "open_tab_window");
  // The keys come back sorted, because nlohmann::json keeps its objects in an ordered map: "title"
  // was sent first, "bounds" is written first. The null inside the arguments survives; only args
  // that are null as a whole become "{}".
  EXPECT_EQ(invoke->arguments_json, R"({"bounds":null,"title":"T"})");

  auto bare = parse_bridge_message(R"({"kind":"invoke","cmd":"list_jobs"})");
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(bare));
  EXPECT_EQ(std::get<InvokeMessage>(bare).arguments_json, "{}");
}

TEST(BridgeMessage, EmitWithAndWithoutTarget) {
  auto to_all = parse_bridge_message(R"({"kind":"emit","event":"tabwin:ready","payload":{"label":"x"}})");
  ASSERT_TRUE(std::holds_alternative<EmitMessage>(to_all));
  EXPECT_EQ(std::get<EmitMessage>(to_all).payload_json, R"({"label":"x"})");
  EXPECT_EQ(std::get<EmitMessage>(to_all).target, std::nullopt);
  EXPECT_EQ(shell_call_for(std::get<EmitMessage>(to_all)), "plugin:event|emit");

  // This message has a target and no payload, so it covers the "null" default and the targeted
  // call at once.
  auto to_one = parse_bridge_message(R"({"kind":"emit","event":"tabwin:close","target":"tab__main__1"})");
  ASSERT_TRUE(std::holds_alternative<EmitMessage>(to_one));
  EXPECT_EQ(std::get<EmitMessage>(to_one).payload_json, "null");
  EXPECT_EQ(std::get<EmitMessage>(to_one).target, "tab__main__1");
  EXPECT_EQ(shell_call_for(std::get<EmitMessage>(to_one)), "plugin:event|emit_to");
}

TEST(BridgeMessage, WindowOperations) {
  // These operations need no argument, so the name alone makes a whole message. Those that carry a
  // text or dialog settings are checked one by one below.
  const std::pair<std::string_view, WindowOp> cases[] = {
      {"label", WindowOp::label},
      {"close", WindowOp::close},
      {"minimize", WindowOp::minimize},
      {"toggleMaximize", WindowOp::toggle_maximize},
      {"show", WindowOp::show},
      {"focus", WindowOp::focus},
      {"startDragging", WindowOp::start_dragging},
  };
  for (const auto& [name, op] : cases) {
    // The name is put into the JSON unescaped, which works because the names in the table are
    // plain letters.
    auto message = parse_bridge_message(R"({"kind":"window","op":")" + std::string(name) + "\"}");
    ASSERT_TRUE(std::holds_alternative<WindowMessage>(message)) << name;
    EXPECT_EQ(std::get<WindowMessage>(message).op, op) << name;
  }
  auto title = parse_bridge_message(R"({"kind":"window","op":"setTitle","args":{"title":"Orders – live"}})");
  ASSERT_TRUE(std::holds_alternative<WindowMessage>(title));
  EXPECT_EQ(std::get<WindowMessage>(title).text, "Orders – live");
  auto theme = parse_bridge_message(R"({"kind":"window","op":"setTheme","args":{"theme":"dark"}})");
  ASSERT_TRUE(std::holds_alternative<WindowMessage>(theme));
  EXPECT_EQ(std::get<WindowMessage>(theme).text, "dark");
  auto dialog = parse_bridge_message(
      R"({"kind":"window","op":"openDialog","args":{"title":"CA","filters":[{"name":"PEM","extensions":["pem","crt"]}]}})");
  ASSERT_TRUE(std::holds_alternative<WindowMessage>(dialog));
  EXPECT_EQ(std::get<WindowMessage>(dialog).dialog_title, "CA");
  ASSERT_EQ(std::get<WindowMessage>(dialog).dialog_filters.size(), 1U);
  EXPECT_EQ(std::get<WindowMessage>(dialog).dialog_filters[0].extensions, (std::vector<std::string>{"pem", "crt"}));
  // An operation that needs a text fails while it is parsed, so no WindowMessage with an empty url
  // comes out of a missing argument.
  auto url = parse_bridge_message(R"({"kind":"window","op":"openUrl"})");
  ASSERT_TRUE(std::holds_alternative<BadMessage>(url));
  EXPECT_EQ(std::get<BadMessage>(url).reason, "window operation openUrl needs the text argument url");
}

TEST(BridgeMessage, MalformedMessagesSayWhy) {
  // "[1]" is valid JSON of the wrong type and "not json" does not parse, yet both give one reason.
  // The cmd of 3 shows that a wrong type reads as a missing value, while a target of 5 has a
  // reason of its own because a target may be left out.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1]", "bridge message is not an object"},
      {"not json", "bridge message is not an object"},
      {R"({"cmd":"x"})", "bridge message without a kind"},
      {R"({"kind":"call"})", "unknown bridge message kind call"},
      {R"({"kind":"invoke","cmd":3})", "invoke message without a command name"},
      {R"({"kind":"emit"})", "emit message without an event name"},
      {R"({"kind":"emit","event":"e","target":5})", "emit target must be a window label"},
      {R"({"kind":"window","op":"fly"})", "unknown window operation fly"},
      {R"({"kind":"window","op":"setTitle"})", "window operation setTitle needs the text argument title"},
  };
  for (const auto& [text, reason] : cases) {
    auto message = parse_bridge_message(text);
    ASSERT_TRUE(std::holds_alternative<BadMessage>(message)) << text;
    EXPECT_EQ(std::get<BadMessage>(message).reason, reason);
  }
}

TEST(BridgeMessage, AnswerEnvelopes) {
  // resolved takes JSON text, so "[]" arrives as an array and not as a quoted string.
  EXPECT_EQ(envelope_for(Reply::resolved("[]")), R"({"ok":true,"value":[]})");
  EXPECT_EQ(envelope_for(Reply::rejected_text("Command nope_nope not found")),
            R"({"ok":false,"error":"Command nope_nope not found"})");
  // An AppError travels as an object and a plain text as a bare string, so the page meets both
  // shapes under "error".
  EXPECT_EQ(envelope_for(Reply::rejected_error(AppError::query("document too large"))),
            R"({"ok":false,"error":{"detail":null,"kind":"queryError","message":"document too large"}})");
  EXPECT_EQ(failure_envelope("say \"no\""), R"({"ok":false,"error":"say \"no\""})");
}

TEST(BridgeMessage, ScriptsQuoteTheirTexts) {
  EXPECT_EQ(label_script("tab__main__1"), R"(window.__PELMAR_LABEL__ = "tab__main__1";)");
  EXPECT_EQ(event_entry("job:done", R"({"id":"a"})"), R"(["job:done",{"id":"a"}])");
  // The entries are passed through untouched: the quote that is already escaped in "b\"" is not
  // escaped a second time.
  EXPECT_EQ(events_script(R"(["a",1],["b\"",null])"), R"(window.__pelmarEvents([["a",1],["b\"",null]]);)");
  // The quote is escaped, since it would end the literal; the slash and the angle brackets stay as
  // they are.
  EXPECT_EQ(label_script("a\"</script>"), R"(window.__PELMAR_LABEL__ = "a\"</script>";)");
}

// Parts keep every event in order and stay within their bounds, except for
// an event larger than a part, which goes alone.
TEST(BridgeMessage, EventQueuePartsKeepOrderWithinBounds) {
  // part_counts lists how many events each successive script should carry.
  struct Case {
    std::vector<std::size_t> payload_sizes;
    std::size_t events_per_part;
    std::size_t bytes_per_part;
    std::vector<std::size_t> part_counts;
  };
  // An entry here is its payload size plus 9 bytes: ["e0","x"] is 10. The first case is cut by the
  // count of 3. In the second, two entries of 19 and a comma make 39 of 40 bytes, and a third
  // would make 59. In the third, the entry of 109 bytes does not fit behind the first and goes
  // alone, and the last two share a part of 21 bytes. The empty queue yields no part at all.
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 1}, 3, 1000, {3, 3, 1}},
      {{10, 10, 10, 10}, 100, 40, {2, 2}},
      {{1, 100, 1, 1}, 100, 40, {1, 1, 2}},
      {{}, 3, 40, {}},
  };
  for (const Case& c : cases) {
    EventQueue queue(c.events_per_part, c.bytes_per_part);
    std::vector<std::string> pushed;
    for (std::size_t size : c.payload_sizes) {
      // The name holds the index of the event, so a lost, repeated or swapped entry shows in the
      // comparison below.
      pushed.push_back(event_entry("e" + std::to_string(pushed.size()), '"' + std::string(size, 'x') + '"'));
      queue.push(pushed.back());
    }
    std::vector<std::string> delivered;
    std::vector<std::size_t> counts;
    const std::string_view head = "window.__pelmarEvents([";
    const std::string_view tail = "]);";
    // An empty script is the queue's sign that it is drained, so it ends the loop.
    for (std::string part = queue.take_part(); !part.empty(); part = queue.take_part()) {
      ASSERT_TRUE(part.starts_with(head) && part.ends_with(tail)) << part;
      // Cuts off the script's head and tail, because the byte bound covers only the entries and
      // their commas.
      const std::string entries = part.substr(head.size(), part.size() - head.size() - tail.size());
      const auto events = nlohmann::json::parse("[" + entries + "]");
      // A part with a single event may exceed the bound, so the size is checked only from two
      // events on.
      if (events.size() > 1) {
        EXPECT_LE(entries.size(), c.bytes_per_part);
      }
      for (const auto& event : events) delivered.push_back(event.dump());
      counts.push_back(events.size());
    }
    EXPECT_TRUE(queue.empty());
    // Parsing and dumping gives back the pushed bytes, since the entries are compact arrays of
    // plain ASCII strings.
    EXPECT_EQ(delivered, pushed);
    EXPECT_EQ(counts, c.part_counts);
  }
}

// A cell of bytes that are not UTF-8 must reach the page, not throw on the forwarding thread.
TEST(BridgeMessage, EventPayloadsReplaceInvalidUtf8) {
  // The byte 0xFF occurs in no valid UTF-8, and a plain dump() throws on it. The expected bytes EF
  // BF BD are U+FFFD, the replacement character.
  const nlohmann::json payload = {{"cell", std::string("a\xff")}};
  EXPECT_EQ(event_entry_for("query:rows", payload), "[\"query:rows\",{\"cell\":\"a\xEF\xBF\xBD\"}]");
}

// The event writer escapes strings in runs of its own; the page must get the bytes dump() writes, value for value.
TEST(BridgeMessage, EventPayloadsAreWrittenAsDumpWritesThem) {
  using Json = nlohmann::json;
  // Collects all 32 control characters, beginning with a NUL byte, which std::string keeps as an
  // ordinary character.
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  // Picks values where two writers could differ: both ends of the integer range, negative zero,
  // the smallest double, NaN and infinity (which JSON cannot express and dump() writes as null),
  // long unescaped text, nested containers and binary data. The invalid bytes also occur in a key,
  // not just in values.
  const std::vector<Json> payloads = {
      nullptr,
      true,
      Json::array(),
      Json::object(),
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      Json{0, -1, 1.0, -0.0, 1e300, 0.1, 5e-324, std::nan(""), HUGE_VAL},
      controls + "\"\\/\x7f end",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and text with no escape at all, a long run of it",
      // Invalid UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
      Json{std::string("\x80x"), std::string("\xE2\x82x\xE2"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
           std::string("\xF4\x90\x80\x80")},
      Json{{"queryId", "q"},
           {"rows", {{1, "a\"b", nullptr, Json{{"k\n", {1, 2}}, {"\xFFkey", false}}}, Json::array()}},
           {"bytes", Json::binary({1, 2, 3})}},
  };
  for (const Json& payload : payloads) {
    const std::string dumped = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    // event_entry inserts the dumped text verbatim and both sides begin the entry the same way, so
    // a difference can come only from how the payload was written.
    EXPECT_EQ(event_entry_for("e", payload), event_entry("e", dumped)) << dumped;
  }
}

}  // namespace
}  // namespace pelmar
