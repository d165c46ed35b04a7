/*
 * Checks the room rules directly on Room records, with no hub, worker or lock involved. Times are
 * passed in from a fixed start, so age limits and timestamps can be checked to the millisecond.
 * Where a case changes the record it gets a Room of its own, so nothing carries over from the case
 * before. Refusals are compared word for word, so rewording one in the rules means changing it
 * here too. Agents get the ids a1, a2 and so on in the order they are admitted, and they stand
 * after the two members a room starts with, which is why members[2] is the first agent.
 */
#include "rooms/room_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_io.hpp"
#include "rooms/room_codes.hpp"
#include "rooms/room_names.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

// Milliseconds, like the times the rules take; tests add small offsets to it instead of reading
// the clock.
constexpr std::int64_t kT0 = 1'700'000'000'000;

// The values are positional, so a change in the field order of AiOptions must be followed here.
AiOptions sonnet() { return AiOptions{"sonnet", "low", 100, false, std::nullopt, std::nullopt, false}; }

Room fresh_room() {
  return new_room("PLM-K7Q-4MX", "c0ffee00-0000-4000-8000-000000000000", "conn", "main", sonnet(), kT0);
}

// A room with one active agent "a1" named Bot and one that left, "a2" Gone.
Room room_with_agents() {
  // The helper returns a value, so it can't use the ASSERT macros, which need a void function; a
  // failed admission is reported and the test goes on. The two joins and the leaving each post a
  // notice, so the room starts with messages 1 to 3.
  Room room = fresh_room();
  EXPECT_TRUE(admit_agent(room, "Bot", std::nullopt, kT0));
  EXPECT_TRUE(admit_agent(room, "Gone", std::nullopt, kT0));
  member_left(room, "a2", kT0);
  return room;
}

// Rebuilds the "<id>.<token>" text that admit_agent hands out, from the record itself. An id that
// no member has gives an empty string.
std::string credential_of(const Room& room, std::string_view id) {
  for (const Member& member : room.members) {
    if (member.id == id) return member.id + "." + member.token;
  }
  return {};
}

// The sender is judged before the kind: a2 has left, so even its answer is refused for having left
// and not for being an answer. The system kind and the system author belong together, and either
// one without the other gets the same refusal.
TEST(RoomRules, WhoMayPostWhat) {
  struct Case {
    std::string_view from;
    MsgKind kind;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"system", MsgKind::system, ""},
      {"system", MsgKind::question, "only the system posts system messages"},
      {"system", MsgKind::info, "only the system posts system messages"},
      {"pelmar", MsgKind::answer, ""},
      {"pelmar", MsgKind::info, ""},
      {"pelmar", MsgKind::system, "only the system posts system messages"},
      {"you", MsgKind::question, ""},
      {"you", MsgKind::answer, "only Pelmar's assistant posts answers"},
      {"you", MsgKind::system, "only the system posts system messages"},
      {"a1", MsgKind::question, ""},
      {"a1", MsgKind::info, ""},
      {"a1", MsgKind::answer, "only Pelmar's assistant posts answers"},
      {"a1", MsgKind::system, "only the system posts system messages"},
      {"a2", MsgKind::question, "You left this room — call pelmar_join to post again."},
      {"a2", MsgKind::answer, "You left this room — call pelmar_join to post again."},
      {"a9", MsgKind::info, "unknown member"},
  };
  for (const Case& c : cases) {
    Room room = room_with_agents();
    // A refused post must leave no trace, so the whole record is compared with this copy,
    // including last_activity_at and the message list.
    const Room before = room;
    auto posted = post_room_message(room, c.from, c.kind, std::nullopt, "hello", kT0 + 5);
    if (c.refusal.empty()) {
      ASSERT_TRUE(posted) << c.from << ": " << posted.error();
      // Sequence numbers run on from the last message: after the three notices of room_with_agents
      // an allowed post gets 4.
      EXPECT_EQ(*posted, before.messages.back().seq + 1);
      EXPECT_EQ(room.last_activity_at, kT0 + 5);
    } else {
      ASSERT_FALSE(posted) << c.from;
      EXPECT_EQ(posted.error(), c.refusal) << c.from;
      EXPECT_EQ(room, before) << c.from;
    }
  }
}

// The length limit applies after trimming: 20,000 characters with two spaces at each end pass,
// while 20,001 without any white space are refused. White space alone counts as empty.
TEST(RoomRules, PostedTextIsCheckedAndTrimmed) {
  const std::string longest(kRoomMessageMaxChars, 'x');
  struct Case {
    std::string text;
    std::optional<std::uint64_t> reply_to;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {" \t\n ", std::nullopt, "The message is empty."},
      {"  " + longest + "  ", std::nullopt, ""},
      {longest + "y", std::nullopt, "The message is too long: at most 20,000 characters."},
      {"re", 1, ""},
      {"re", 42, "There is no message #42 in this room."},
  };
  for (const Case& c : cases) {
    Room room = fresh_room();
    // Gives the room message 1, so that a reply to 1 has a target and a reply to 42 has none. The
    // tested post then gets number 2.
    ASSERT_TRUE(post_room_message(room, "you", MsgKind::info, std::nullopt, "first", kT0));
    auto posted = post_room_message(room, "you", MsgKind::info, c.reply_to, c.text, kT0);
    if (c.refusal.empty()) {
      ASSERT_TRUE(posted) << posted.error();
      EXPECT_EQ(*posted, 2U);
      EXPECT_EQ(room.messages.back().text, std::string(trim_unicode_white_space(c.text)));
    } else {
      ASSERT_FALSE(posted);
      EXPECT_EQ(posted.error(), c.refusal);
      EXPECT_EQ(room.messages.size(), 1U);
    }
  }
  // Closing takes precedence over the other checks here: the text and author would be fine in an
  // open room.
  Room closed = fresh_room();
  close_room_record(closed, "bye", kT0);
  auto refused = post_room_message(closed, "you", MsgKind::info, std::nullopt, "hi", kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoOpenRoom);
}

TEST(RoomRules, CredentialsAuthenticateOnlyTheirActiveMember) {
  Room room = room_with_agents();
  const std::string good = credential_of(room, "a1");
  std::string changed = good;
  // Swaps the last character for a different one, so the length stays right and only the token's
  // content is wrong. A fixed replacement could by chance equal the character already there.
  changed.back() = changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string credential;
    std::string_view expected;
  };
  // A good credential starts with "a1.", so substr(3) is the bare token and the second case is id
  // and token with no dot between them. The next cases try an empty token, one character too many
  // and one wrong character. A member that left gets its own text, which tells it to join again.
  const std::vector<Case> cases = {
      {good, "a1"},
      {"a1" + good.substr(3), "unknown member"},  // no '.'
      {"a1.", "unknown member"},
      {good + "0", "unknown member"},
      {changed, "unknown member"},
      {"you.", "unknown member"},
      {credential_of(room, "a2"), "You left this room — call pelmar_join to come back."},
  };
  for (const Case& c : cases) {
    auto id = authenticate_member(room, c.credential);
    // One column serves both outcomes: the member id on success, the refusal text otherwise.
    EXPECT_EQ(id ? *id : id.error(), c.expected) << c.credential;
  }
  // After a restart no member holds a token: every old credential is unknown.
  auto reread = record::read_text<Room>(*record::to_compact_json(room));
  // Writing the record to JSON and reading it back stands in for the restart. The tokens don't
  // survive this, so agents have to join again.
  ASSERT_TRUE(reread) << reread.error();
  auto after_restart = authenticate_member(*reread, good);
  EXPECT_EQ(after_restart ? *after_restart : after_restart.error(), "unknown member");
}

TEST(RoomRules, JoiningNamesAreMadeUniqueAmongActiveAgents) {
  Room room = fresh_room();
  // A clash is settled by a number after the name, counted up until it is free, rather than by a
  // refusal. The first N keeps its plain name.
  auto first = admit_agent(room, "N", std::nullopt, kT0);
  auto second = admit_agent(room, "N", std::nullopt, kT0);
  auto third = admit_agent(room, "N", std::nullopt, kT0);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->name, "N");
  EXPECT_EQ(second->name, "N 2");
  EXPECT_EQ(third->name, "N 3");
  // A long name keeps room for its suffix within 60 characters.
  const std::string sixty(60, 'w');
  ASSERT_TRUE(admit_agent(room, sixty, std::nullopt, kT0));
  auto clash = admit_agent(room, sixty, std::nullopt, kT0);
  ASSERT_TRUE(clash);
  // The suffix " 2" takes two characters, so the name is cut to 58 to stay at 60 in all.
  EXPECT_EQ(clash->name, std::string(58, 'w') + " 2");

  // Rejoining with its own credential keeps name, id and token.
  auto again = admit_agent(room, "N", first->credential, kT0 + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "N");
  EXPECT_EQ(again->credential, first->credential);
}

TEST(RoomRules, AMemberThatLeftComesBackWithANewToken) {
  Room room = fresh_room();
  auto joined = admit_agent(room, "Bot", std::nullopt, kT0);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(post_room_message(room, "you", MsgKind::info, std::nullopt, "before", kT0));
  member_left(room, "a1", kT0 + 1);
  member_left(room, "a1", kT0 + 2);  // twice: one notice
  EXPECT_EQ(room.messages.back().text, "Bot left");
  const std::size_t before = room.messages.size();

  // The old credential still shows which member is returning, so the id stays a1, but the token is
  // replaced and the old credential stops matching.
  auto back = admit_agent(room, "Bot", joined->credential, kT0 + 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->credential.substr(0, 3), "a1.");
  EXPECT_NE(back->credential, joined->credential);
  EXPECT_EQ(room.messages.size(), before + 1);
  EXPECT_EQ(room.messages.back().text, "Bot joined");
  // The returning member is marked as having read everything up to its own join notice, so
  // messages posted before it came back are not handed out as unread.
  EXPECT_EQ(room.members[2].last_read_seq, room.messages.back().seq);
  EXPECT_TRUE(take_unread(room, "a1", 1 << 20).messages.empty());
}

TEST(RoomRules, NamesAreCleanedAndReservedNamesRefused) {
  struct Case {
    std::string name;
    std::string expected;  // cleaned name, or the refusal
  };
  // The refusal quotes the name after cleaning, in the case and punctuation it was given.
  const auto reserved = [](std::string_view cleaned) {
    return "“" + std::string(cleaned) +
           "” is reserved in Pelmar rooms — join with your own name (e.g. \"Claude Code · api-worker\").";
  };
  // Control characters count as spaces, so a name made only of them is empty. Reserved names are
  // matched without regard to case or punctuation, as "u.s.e.r" shows, but "user 2" differs by its
  // digit and passes. The literal with \x01 is split in two because a following b would be read as
  // part of the hex escape.
  const std::vector<Case> cases = {
      {"  two\twords  ", "two words"},
      {"a\x01"
       "b",
       "a b"},
      {std::string(70, 'n'), std::string(60, 'n')},
      {"\x01\x02\x7f", "Give a name to join with."},
      {"   ", "Give a name to join with."},
      {"SYSTEM", reserved("SYSTEM")},
      {"Pelmar-Assistant", reserved("Pelmar-Assistant")},
      {"u.s.e.r", reserved("u.s.e.r")},
      {"You", reserved("You")},
      {"owner!", reserved("owner!")},
      {"user 2", "user 2"},
      {"Ärzte-Bot", "Ärzte-Bot"},
  };
  for (const Case& c : cases) {
    auto cleaned = clean_member_name(c.name);
    EXPECT_EQ(cleaned ? *cleaned : cleaned.error(), c.expected) << c.name;
  }
}

TEST(RoomRules, UnreadAndRecentKeepToTheirBudgets) {
  Room room = fresh_room();
  ASSERT_TRUE(admit_agent(room, "Bot", std::nullopt, kT0));
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(post_room_message(room, "you", MsgKind::info, std::nullopt, std::string(100, 'x'), kT0));
  }
  ASSERT_TRUE(post_room_message(room, "a1", MsgKind::question, std::nullopt, "mine", kT0));
  // Index 0 is Bot's join notice, so index 1 is the first of three messages of equal JSON size,
  // which makes twice this size an exact budget for two.
  const std::size_t one = message_json_size(room.messages[1]);

  // The first unread message goes out even past the budget.
  Unread first = take_unread(room, "a1", 1);
  ASSERT_EQ(first.messages.size(), 1U);
  EXPECT_TRUE(first.more);
  Unread rest = take_unread(room, "a1", 2 * one);
  ASSERT_EQ(rest.messages.size(), 2U);  // its own question is passed over
  EXPECT_FALSE(rest.more);
  // The read mark also moves past the agent's own question, though it wasn't handed out; otherwise
  // the same messages would be looked at again on the next call.
  EXPECT_EQ(room.members[2].last_read_seq, room.messages.back().seq);
  EXPECT_TRUE(take_unread(room, "a1", 1 << 20).messages.empty());
  EXPECT_TRUE(take_unread(room, "nobody", 1 << 20).messages.empty());

  // Unlike take_unread, this makes no exception for the first message: a budget too small for the
  // newest gives nothing. The result runs from oldest to newest and includes the agent's own
  // messages.
  EXPECT_TRUE(recent_messages(room, 20, 1).empty());
  EXPECT_EQ(recent_messages(room, 2, 1 << 20).back().text, "mine");
  EXPECT_EQ(recent_messages(room, 20, 1 << 20).size(), room.messages.size());
}

TEST(RoomRules, TwentyAnswersAnHour) {
  struct Case {
    std::int64_t oldest_age;
    bool may_answer;
  };
  // An answer exactly 3,600,000 ms old has left the window and one a millisecond younger still
  // counts. A time 5 ms in the future, as after a clock set back, counts too.
  for (const Case c : {Case{3'599'999, false}, Case{3'600'000, true}, Case{-5, false}}) {
    Room room = fresh_room();
    const std::int64_t now = kT0 + 10'000'000;
    room.answers.push_back(now - c.oldest_age);
    for (int index = 0; index < 19; ++index) room.answers.push_back(now - 1000);
    // Counted before answers_this_hour prunes the list, so the count has to skip the old entry
    // itself: 20 times are stored, but in the second case only 19 count.
    EXPECT_EQ(count_answers_this_hour(room, now), c.may_answer ? 19U : 20U) << c.oldest_age;
    EXPECT_EQ(answers_this_hour(room, now), c.may_answer) << c.oldest_age;
    EXPECT_EQ(room.paused.has_value(), !c.may_answer);
    if (!c.may_answer) {
      EXPECT_EQ(*room.paused, kHourPause);
      // Continuing must also forget the counted answers. If it only lifted the pause, the next
      // check would find 20 again and pause at once.
      continue_room_record(room);
      EXPECT_FALSE(room.paused);
      EXPECT_EQ(room_view_at(room, now).answers_this_hour, 0U);
    }
  }
}

TEST(RoomRules, OptionsLiftOnlyTheClosedSessionPause) {
  Room room = fresh_room();
  room.paused = std::string(kSessionClosedPause);
  EXPECT_TRUE(set_room_options_record(room, sonnet()));
  EXPECT_FALSE(room.paused);
  // New options must not get round the hourly limit, so this pause stays until the room is
  // continued.
  room.paused = std::string(kHourPause);
  EXPECT_FALSE(set_room_options_record(room, sonnet()));
  EXPECT_TRUE(room.paused);
}

TEST(RoomRules, ClosingTwiceKeepsTheFirstClose) {
  Room room = fresh_room();
  ASSERT_TRUE(admit_agent(room, "Bot", std::nullopt, kT0));
  // Closing drops waiting questions and makes the agents inactive; the second close changes
  // neither the time nor the final notice.
  room.queue = {1};
  close_room_record(room, "Room closed by the user.", kT0 + 1);
  close_room_record(room, "again", kT0 + 2);
  EXPECT_EQ(room.closed_at, kT0 + 1);
  EXPECT_EQ(room.messages.back().text, "Room closed by the user.");
  EXPECT_TRUE(room.queue.empty());
  EXPECT_FALSE(room.members[2].active);
}

TEST(RoomRules, AnswersAreClippedToExactlyTheLimit) {
  const std::string longest(kRoomMessageMaxChars, 'e');
  EXPECT_EQ(clip_room_message(longest), longest);
  // One character over the limit. The notice is 56 characters long, so 19,944 of the text remain
  // and the sum is 20,000. Counting is by character: both the added é and the ellipsis take
  // several bytes.
  const std::string clipped = clip_room_message(longest + "\u00e9");
  EXPECT_EQ(count_chars(clipped), kRoomMessageMaxChars);
  EXPECT_EQ(clipped, std::string(19'944, 'e') + "\n… (cut: room messages are limited to 20,000 characters)");
}

TEST(RoomRules, AnswerOutcomesPostInReplyToTheQuestion) {
  struct Case {
    AnswerOutcome outcome;
    MsgKind kind;
    std::string text;
    std::size_t answers;
  };
  // The seq of 1 in each row is replaced below by the real question's number. A blank answer is
  // posted as a fixed text and still counts towards the hour; a failure is a system notice and
  // doesn't count.
  const std::vector<Case> cases = {
      {{false, "  42 rows  ", 1, "Bot"}, MsgKind::answer, "42 rows", 1},
      {{false, " \n", 1, "Bot"}, MsgKind::answer, "(Pelmar's assistant gave no text answer.)", 1},
      {{true, "the turn was stopped", 1, "Bot"},
       MsgKind::system,
       "Pelmar couldn't answer #{}: the turn was stopped",
       0},
  };
  for (const Case& c : cases) {
    Room room = fresh_room();
    ASSERT_TRUE(admit_agent(room, "Bot", std::nullopt, kT0));
    auto seq = post_room_message(room, "a1", MsgKind::question, std::nullopt, "how many?", kT0);
    ASSERT_TRUE(seq);
    AnswerOutcome outcome = c.outcome;
    outcome.seq = *seq;
    // The number stands twice in the queue to show that all entries for an answered question go,
    // not just the first.
    room.queue = {*seq, *seq};
    apply_answer_outcome(room, outcome, nullptr);
    EXPECT_TRUE(room.queue.empty());
    EXPECT_EQ(room.messages.back().kind, c.kind);
    // The expected text is chosen at run time, so fmt needs runtime() to accept it. Bot's join
    // notice is message 1 and the question 2, so the failure reads "#2"; texts without a
    // placeholder ignore the argument.
    EXPECT_EQ(room.messages.back().text, fmt::format(fmt::runtime(c.text), *seq));
    EXPECT_EQ(room.messages.back().reply_to, *seq);
    EXPECT_EQ(room.answers.size(), c.answers);
  }
}

TEST(RoomRules, CapsRefuseWhatARoomCannotHold) {
  Room room = fresh_room();
  ASSERT_TRUE(admit_agent(room, "Bot", std::nullopt, kT0));
  // The join notice counts too, so the loop adds 4,999 messages to reach the cap.
  while (room.messages.size() < kMaxRoomMessages) {
    ASSERT_TRUE(post_room_message(room, "a1", MsgKind::info, std::nullopt, "x", kT0));
  }
  auto full = post_room_message(room, "a1", MsgKind::info, std::nullopt, "x", kT0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "This room is full: at most 5,000 messages. Ask the owner to open a new room.");
  // The closing notice still fits because system messages may use the reserve above the cap.
  close_room_record(room, "Room closed by the user.", kT0);
  EXPECT_EQ(room.messages.back().text, "Room closed by the user.");

  Room queued = fresh_room();
  queued.queue.assign(kMaxQueuedQuestions, 1);
  auto waiting = check_question_fits(queued);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "Too many questions are waiting: at most 200. Wait for answers first.");

  Room crowded = fresh_room();
  for (std::size_t index = 0; index < kMaxAgentMembers; ++index) {
    // Reusing one name works since clashes are numbered, so only the agent cap can stop the next
    // admission.
    ASSERT_TRUE(admit_agent(crowded, "Bot", std::nullopt, kT0));
  }
  auto one_more = admit_agent(crowded, "Bot", std::nullopt, kT0);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error(), "This room is full: at most 50 agents.");
}

}  // namespace
}  // namespace pelmar
