/*
 * Checks the guard from a typed line to its verdict, mostly through tables of lines and expected
 * results. The tokenizer is tested alone first, then a helper chains tokenizer, check and
 * destructive test, so a table row reads as one line typed on a writable and on a read-only
 * connection. The limits are tested with argument vectors built directly, without a typed line.
 * The last test looks at the constant lists themselves, whose fixed sizes can hide a forgotten
 * entry.
 */
#include "redis_guard/console_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis_guard/console_lists.hpp"

namespace pelmar {
namespace {

using Args = std::vector<std::string>;

// Quotes can open and close inside an argument, so a"b c"d is the single argument ab cd, and an
// empty pair still makes an argument unless text touches it. Escapes work in double quotes: \x41
// becomes A, while \x4 has too few digits and loses just its backslash, giving x4. In single
// quotes only \' is an escape, so 'x\n' keeps its backslash. Outside quotes a backslash is plain
// text. A vertical tab doesn't separate arguments, unlike the form feed in the second row. A lone
// 0xFF byte comes out as the UTF-8 replacement character.
TEST(TokenizeRedisLine, QuotesAndEscapes) {
  const std::pair<std::string_view, Args> cases[] = {
      {"", {}},
      {" \t\r\n\f ", {}},
      {"get k", {"get", "k"}},
      {"set \"a b\" 'c d'", {"set", "a b", "c d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"echo \"\"", {"echo", ""}},
      {"echo ''x", {"echo", "x"}},
      {"echo \"x\\n\"", {"echo", "x\n"}},
      {"echo 'x\\n'", {"echo", "x\\n"}},
      {"echo \"\\x41\\x4\"", {"echo", "Ax4"}},
      {"echo \"\\xzz\"", {"echo", "xzz"}},
      {"echo \"\\x+a\"", {"echo", "\n"}},
      {"echo \"\\x\"", {"echo", "x"}},
      {"echo \"\\\"q\\\\ \\v\\t\"", {"echo", "\"q\\ v\t"}},
      {"echo 'it\\'s' 'a\\\\b'", {"echo", "it's", "a\\\\b"}},
      {"echo a\\nb", {"echo", "a\\nb"}},
      {"echo \"\\xff\"", {"echo", "\xEF\xBF\xBD"}},
      {"echo \va", {"echo", "\va"}},
  };
  for (const auto& [line, expected] : cases) {
    auto arguments = tokenize_redis_line(line);
    // ASSERT, not EXPECT: a refused line holds no arguments, so the comparison below must not be
    // reached.
    ASSERT_TRUE(arguments) << line;
    EXPECT_EQ(*arguments, expected) << line;
  }
}

// An escaped quote is content and closes nothing: in get "ab\" the last character belongs to the
// argument, so the line ends with the quote still open. The single-quoted form behaves the same
// way, and a lone quote is enough to refuse the line.
TEST(TokenizeRedisLine, UnclosedQuoteRefusesTheLine) {
  for (std::string_view line : {"get \"ab", "get \"ab\\\"", "get 'ab", "get 'ab\\'", "\""}) {
    auto arguments = tokenize_redis_line(line);
    ASSERT_FALSE(arguments) << line;
    EXPECT_EQ(arguments.error(), "A quote isn't closed.") << line;
  }
}

// One typed line: the verdict on a writable connection and on a read-only
// one. "read", "write", "write!" (a destructive write), or the refusal.
struct LineCase {
  // The three fields are views, so the text behind a row has to outlive the table. Literals do,
  // and strings built for a test must be declared ahead of its table.
  std::string_view line;
  std::string_view writable;
  std::string_view read_only;
};

// Follows a line through the guard's functions in their required order and flattens the result to
// one text. A refusal from the tokenizer or the check is returned word for word, so a row can
// expect either. For "set k v ex 10" with writes allowed, the check yields true, the destructive
// test yields true, and the result is "write!"; with writes refused, the check's own sentence
// comes back instead.
std::string verdict(std::string_view line, bool allow_writes) {
  auto arguments = tokenize_redis_line(line);
  if (!arguments) return arguments.error();
  auto checked = check_redis_console_command(*arguments, allow_writes);
  // Two different questions: !checked means the command was refused, while !*checked on the next
  // line means it was accepted and is a read.
  if (!checked) return checked.error();
  if (!*checked) return "read";
  // Asked only for accepted writes. The function answers true for names on no write list, so a
  // read such as GET would be labelled destructive if it got this far.
  return is_destructive_redis_command(*arguments) ? "write!" : "write";
}

// Where both verdicts are the same refusal, the connection's mode plays no part: COPY with DB or
// SORT_RO with STORE is turned down for its options even when writes are allowed. Position matters
// for some words: "copy db b" is accepted because db is the source key there, whereas "set ex v"
// is expected to count as destructive although ex stands in the key's place. The name rows cover a
// hyphen, a non-ASCII letter, 33 letters and an empty name, which get the name refusal rather than
// the general one for unknown commands.
TEST(CheckRedisConsoleCommand, TypedLines) {
  // Kept as named strings because the rows below view into them; they are declared first, so they
  // live longer than the table.
  const std::string kKeys =
      "KEYS is not allowed in the console. KEYS blocks the server while it walks every key: use SCAN (or the key "
      "browser).";
  const std::string kObject = "OBJECT is allowed in the console only as OBJECT ENCODING, IDLETIME, FREQ, REFCOUNT.";
  const LineCase cases[] = {
      {"get k", "read", "read"},
      {"GET k", "read", "read"},
      {"", "Type a command, e.g. GET mykey.", "Type a command, e.g. GET mykey."},
      {"   ", "Type a command, e.g. GET mykey.", "Type a command, e.g. GET mykey."},
      {"set k v", "write", "SET changes data, and this connection only allows reads."},
      {"set k v ex 10", "write!", "SET changes data, and this connection only allows reads."},
      {"set ex v", "write!", "SET changes data, and this connection only allows reads."},
      {"getex k px 5", "write!", "GETEX changes data, and this connection only allows reads."},
      {"getex k persist", "write", "GETEX changes data, and this connection only allows reads."},
      {"del k", "write!", "DEL changes data, and this connection only allows reads."},
      {"copy a b", "write", "COPY changes data, and this connection only allows reads."},
      {"copy a b replace", "write!", "COPY changes data, and this connection only allows reads."},
      {"copy a b db 1", "COPY into another database isn't available from the console (the DB option).",
       "COPY into another database isn't available from the console (the DB option)."},
      {"copy db b", "write", "COPY changes data, and this connection only allows reads."},
      {"xadd s maxlen 10 * f v", "write!", "XADD changes data, and this connection only allows reads."},
      {"xadd s * f v", "write", "XADD changes data, and this connection only allows reads."},
      {"sort k store d", "write!", "SORT changes data, and this connection only allows reads."},
      {"sort_ro k store", "SORT_RO is a read: it can't STORE. Use the write form (e.g. SORT … STORE, GEOSEARCHSTORE).",
       "SORT_RO is a read: it can't STORE. Use the write form (e.g. SORT … STORE, GEOSEARCHSTORE)."},
      {"geosearch k frommember m byradius 1 km storedist",
       "GEOSEARCH is a read: it can't STORE. Use the write form (e.g. SORT … STORE, GEOSEARCHSTORE).",
       "GEOSEARCH is a read: it can't STORE. Use the write form (e.g. SORT … STORE, GEOSEARCHSTORE)."},
      {"OBJECT encoding k", "read", "read"},
      {"object", kObject, kObject},
      {"object help", kObject, kObject},
      {"memory usage k", "read", "read"},
      {"xinfo stream s", "read", "read"},
      {"xgroup destroy s g", "write!", "XGROUP changes data, and this connection only allows reads."},
      {"xgroup create s g $", "write", "XGROUP changes data, and this connection only allows reads."},
      {"xgroup help",
       "XGROUP is allowed in the console only as XGROUP CREATE, DESTROY, SETID, CREATECONSUMER, DELCONSUMER.",
       "XGROUP is allowed in the console only as XGROUP CREATE, DESTROY, SETID, CREATECONSUMER, DELCONSUMER."},
      {"keys *", kKeys, kKeys},
      {"config get x",
       "CONFIG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run.",
       "CONFIG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run."},
      {"CONFIG SET maxmemory 1",
       "CONFIG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run.",
       "CONFIG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run."},
      {"shutdown nosave",
       "SHUTDOWN is not allowed in the console. It acts on the server or the connection rather than on data (or "
       "isn't one the console knows), so it isn't run.",
       "SHUTDOWN is not allowed in the console. It acts on the server or the connection rather than on data (or "
       "isn't one the console knows), so it isn't run."},
      {"debug sleep 10",
       "DEBUG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run.",
       "DEBUG is not allowed in the console. It acts on the server or the connection rather than on data (or isn't "
       "one the console knows), so it isn't run."},
      {"monitor", "MONITOR is not allowed in the console. Pub/sub and MONITOR take over the connection.",
       "MONITOR is not allowed in the console. Pub/sub and MONITOR take over the connection."},
      {"subscribe ch", "SUBSCRIBE is not allowed in the console. Pub/sub and MONITOR take over the connection.",
       "SUBSCRIBE is not allowed in the console. Pub/sub and MONITOR take over the connection."},
      {"flushall", "FLUSHALL is not allowed in the console. Emptying a database isn't available from the console.",
       "FLUSHALL is not allowed in the console. Emptying a database isn't available from the console."},
      {"multi",
       "MULTI is not allowed in the console. Transactions aren't available in the console; the value editor makes "
       "its changes under WATCH / MULTI itself.",
       "MULTI is not allowed in the console. Transactions aren't available in the console; the value editor makes "
       "its changes under WATCH / MULTI itself."},
      {"EXEC",
       "EXEC is not allowed in the console. Transactions aren't available in the console; the value editor makes "
       "its changes under WATCH / MULTI itself.",
       "EXEC is not allowed in the console. Transactions aren't available in the console; the value editor makes "
       "its changes under WATCH / MULTI itself."},
      {"select 1",
       "SELECT is not allowed in the console. Switch databases with the database picker: the console runs on the "
       "database it shows.",
       "SELECT is not allowed in the console. Switch databases with the database picker: the console runs on the "
       "database it shows."},
      {"blpop l 0",
       "BLPOP is not allowed in the console. Blocking commands would hold the connection the whole app shares.",
       "BLPOP is not allowed in the console. Blocking commands would hold the connection the whole app shares."},
      {"eval \"return 1\" 0",
       "EVAL is not allowed in the console. Scripts can run any command, so the console doesn't run them.",
       "EVAL is not allowed in the console. Scripts can run any command, so the console doesn't run them."},
      {"restore k 0 x",
       "RESTORE is not allowed in the console. Restoring or migrating serialized keys isn't available from the "
       "console.",
       "RESTORE is not allowed in the console. Restoring or migrating serialized keys isn't available from the "
       "console."},
      {"get-x k", "That isn't a Redis command name.", "That isn't a Redis command name."},
      {"G\xC3\x89T k", "That isn't a Redis command name.", "That isn't a Redis command name."},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", "That isn't a Redis command name.", "That isn't a Redis command name."},
      {"\"\" k", "That isn't a Redis command name.", "That isn't a Redis command name."},
      {"echo \"x\\n\"",
       "Arguments can't contain line breaks in the console (use the value editor for multi-line values).",
       "Arguments can't contain line breaks in the console (use the value editor for multi-line values)."},
      {"echo 'x\\n'", "read", "read"},
      {"get \"ab", "A quote isn't closed.", "A quote isn't closed."},
  };
  // Each row runs twice, so a change that lets a write through on a read-only connection fails
  // here even if the writable verdict stays right.
  for (const LineCase& line_case : cases) {
    EXPECT_EQ(verdict(line_case.line, true), line_case.writable) << line_case.line;
    EXPECT_EQ(verdict(line_case.line, false), line_case.read_only) << line_case.line;
  }
}

// Each limit is tested at its last accepted value and one step beyond, with the other limit kept
// far away: a thousand short arguments come to about 1 KB, and the 1 MB command has two arguments.
TEST(CheckRedisConsoleCommand, ArgumentAndSizeLimits) {
  Args arguments{"mget"};
  // The command name counts towards the limit: resize keeps "mget" and adds 999 keys, which makes
  // exactly 1000 arguments. One more is refused.
  arguments.resize(kConsoleMaxArguments, "k");
  EXPECT_TRUE(check_redis_console_command(arguments, true));
  arguments.push_back("k");
  EXPECT_EQ(check_redis_console_command(arguments, true).error(), "At most 1000 arguments.");

  const std::string head = "echo";
  // The size is the sum of the arguments' bytes, name included and separators not: 4 for "echo"
  // plus 1048572 makes 1048576, which still passes. The single byte added below tips it over.
  Args sized{head, std::string(kConsoleMaxBytes - head.size(), 'a')};
  EXPECT_TRUE(check_redis_console_command(sized, true));
  sized[1] += 'a';
  EXPECT_EQ(check_redis_console_command(sized, true).error(), "The command is larger than 1 MB.");
}

// An std::array with fewer initializers than its declared size compiles and fills the rest with
// empty views. Looking for empty names is what reveals an entry removed without lowering the
// count.
TEST(ConsoleLists, EveryListHasItsEntries) {
  // Both pointers fit in one braced list only because the two arrays have the same type, size
  // included. If one list grows and the other doesn't, this loop stops compiling and has to be
  // split.
  for (const auto* list : {&console_lists::kReadCommands, &console_lists::kWriteCommands}) {
    for (std::string_view name : *list) EXPECT_FALSE(name.empty());
  }
  for (std::string_view name : console_lists::kDestructiveCommands) {
    EXPECT_FALSE(name.empty());
    // A bare key is enough: a name on this list is destructive whatever its arguments, so "sort k"
    // counts even without STORE.
    EXPECT_TRUE(is_destructive_redis_command({std::string(name), "k"})) << name;
  }
  // A name on no write list counts as destructive.
  EXPECT_TRUE(is_destructive_redis_command({"flushall"}));
  // An empty argument list has no name to look up and takes the cautious answer too.
  EXPECT_TRUE(is_destructive_redis_command({}));
}

}  // namespace
}  // namespace pelmar
