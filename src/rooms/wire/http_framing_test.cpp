/*
 * Checks the framing rules at their edges: limits met exactly and passed by one, clean and broken
 * endings, and the exact bytes each side writes. Raw bytes go through read_head_of, which plays
 * the part of the connection and feeds a HeadReader piece by piece. The length rules are tried on
 * heads built by hand, without the reader. Tables of named cases hold most of the expectations, so
 * a new rule usually means a new row.
 */
#include "rooms/wire/http_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace pelmar {
namespace {

// What reading a head from `bytes` gives: the head, nothing (a clean end),
// or the error. `piece` bytes are fed at a time, then the end of input.
struct Read {
  // At most one of `head` and `error` is set; neither is set after a clean end.
  std::optional<HttpHead> head;
  std::optional<WireError> error;
  std::string rest;
};

// Stops at the first head or error. A piece of 1 makes the reader join lines across calls; the
// default of 4096 hands short inputs over whole.
Read read_head_of(std::string_view bytes, std::size_t piece = 4096) {
  HeadReader reader;
  Read read;
  while (!bytes.empty()) {
    std::string_view input = bytes.substr(0, piece);
    bytes.remove_prefix(input.size());
    auto step = reader.take(input);
    if (!step) {
      read.error = step.error();
      return read;
    }
    if (*step == HeadReader::Step::head) {
      read.head = reader.take_head();
      // What the reader left of this piece, then the bytes never fed to it: together, where the
      // body begins.
      read.rest = std::string(input) + std::string(bytes);
      return read;
    }
  }
  read.error = reader.end_of_input();
  return read;
}

// An empty last entry gives the blank line that ends a head; leaving it out makes a head that is
// cut short.
std::string lines(std::initializer_list<std::string_view> list) {
  std::string text;
  for (const std::string_view line : list) {
    text += line;
    text += "\r\n";
  }
  return text;
}

TEST(RoomFraming, HeadsReadUnderTheirLimits) {
  const std::string request_line = "POST /rooms HTTP/1.1\r\n";
  std::string fifty = request_line;
  // Names run from x-h0 to x-h49, exactly the number of headers allowed.
  for (int at = 0; at < 50; ++at) fifty += "x-h" + std::to_string(at) + ": v\r\n";
  std::string big_head = request_line;
  while (big_head.size() + 8000 <= 32768) big_head += "x-a: " + std::string(7993, 'a') + "\r\n";
  // The request line is 22 bytes and four lines of 8000 bring the head to 32022. This line adds
  // 738 letters and 7 bytes for its name, separator and line end, making 32767; the blank line's
  // two bytes then reach 32769, one over the limit.
  big_head += "x-b: " + std::string(32769 - big_head.size() - 7 - 2, 'b') + "\r\n";  // the blank line tips it

  struct Case {
    std::string name;
    std::string bytes;
    std::optional<WireError> error;  // none: a head (or a clean end when `ends`)
    // Tells a clean end from a head, since neither has an error.
    bool ends = false;
  };
  // In the line cases, 17 is the 6 bytes of "POST /" plus the 11 of " HTTP/1.1" with its line end,
  // so the two first lines are exactly 8192 and 8193 bytes long.
  const Case cases[] = {
      {"plain", lines({"POST /rooms HTTP/1.1", "Content-Length : 12 ", ""}), std::nullopt},
      {"line of 8192", "POST /" + std::string(8192 - 17, 'a') + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"line of 8193", "POST /" + std::string(8193 - 17, 'a') + " HTTP/1.1\r\n\r\n", WireError::line_too_long},
      {"two blank lines first", "\r\n\r\n" + lines({"POST /rooms HTTP/1.1", ""}), std::nullopt},
      {"three blank lines first", "\r\n\r\n\r\n" + lines({"POST /rooms HTTP/1.1", ""}), WireError::malformed},
      {"one word", lines({"POST", ""}), WireError::malformed},
      {"no colon", lines({"POST /rooms HTTP/1.1", "broken", ""}), WireError::malformed},
      {"fifty headers", fifty + "\r\n", std::nullopt},
      {"fifty-one headers", fifty + "x-last: v\r\n\r\n", WireError::too_many_headers},
      {"head of 32769", big_head + "\r\n", WireError::head_too_large},
      {"not UTF-8", lines({"POST /rooms HTTP/1.1", "x: \xff", ""}), WireError::malformed},
      {"nothing", "", std::nullopt, true},
      {"blank lines then the end", "\r\n", std::nullopt, true},
      {"ends inside the first line", "POST /ro", WireError::closed},
      {"ends inside the head", lines({"POST /rooms HTTP/1.1", "x: 1"}), WireError::closed},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes were divided.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      // Of these cases, just the head of 32769 bytes is large enough to be left out of the
      // byte-by-byte run.
      if (piece == 1 && c.bytes.size() > 20'000) continue;
      const Read read = read_head_of(c.bytes, piece);
      EXPECT_EQ(read.error, c.error) << c.name << " piece " << piece;
      EXPECT_EQ(read.head.has_value(), !c.error && !c.ends) << c.name << " piece " << piece;
    }
  }
}

TEST(RoomFraming, NamesAreLowerCasedValuesTrimmedAndTheBodyLeftOver) {
  const Read read = read_head_of(
      "POST /rooms?x=1 HTTP/1.1  \r\nContent-Length : 12 \r\nX-Pelmar-Seq: 1\r\n"
      "Host: a:b:c\r\nHost: second\r\n\r\n{\"op\":\"x\"}...");
  ASSERT_TRUE(read.head);
  // The two trailing spaces are gone, while the query is still there: cutting it off is left to
  // split_request_line.
  EXPECT_EQ(read.head->first_line, "POST /rooms?x=1 HTTP/1.1");
  EXPECT_EQ(find_header(*read.head, "content-length"), "12");
  EXPECT_EQ(find_header(*read.head, "x-pelmar-seq"), "1");
  // Of two Host headers the first is found, with the colons inside its value kept.
  EXPECT_EQ(find_header(*read.head, "host"), "a:b:c");
  // The lookup doesn't fold case, so a capital in the asked name finds nothing.
  EXPECT_EQ(find_header(*read.head, "Host"), std::nullopt);
  EXPECT_EQ(read.rest, "{\"op\":\"x\"}...");
  const RequestLine line = split_request_line("post /rooms?x=1 HTTP/1.1");
  EXPECT_EQ(line.method, "POST");
  EXPECT_EQ(line.path, "/rooms");
}

TEST(RoomFraming, BodyLengthAndStatusRules) {
  // These heads skip the reader, so their names must be written in lower case, as the reader would
  // leave them.
  const auto head_with = [](std::initializer_list<std::pair<std::string, std::string>> headers) {
    HttpHead head{"POST /rooms HTTP/1.1", {}};
    for (const auto& header : headers) head.headers.push_back(header);
    return head;
  };
  using Length = Expected<std::uint64_t, WireError>;
  // The values are compared when both sides have one, the errors when neither has; a mixed pair is
  // unequal before either is touched.
  const auto same = [](const Length& a, const Length& b) {
    return a.has_value() == b.has_value() && (a ? *a == *b : a.error() == b.error());
  };
  struct Case {
    HttpHead head;
    Length expected;
  };
  // Read with a limit of 1024: that length passes and 1025 is too large. Thirteen digits are a bad
  // length instead, as their count is checked before their value.
  const Case cases[] = {
      {head_with({}), std::uint64_t{0}},
      {head_with({{"content-length", "1024"}}), std::uint64_t{1024}},
      {head_with({{"content-length", "0001024"}}), std::uint64_t{1024}},
      {head_with({{"content-length", "1025"}}), Unexpected(WireError::too_large)},
      {head_with({{"content-length", "1"}, {"transfer-encoding", "identity"}}),
       Unexpected(WireError::transfer_encoding)},
      {head_with({{"content-length", "5"}, {"content-length", "5"}}), Unexpected(WireError::duplicate_length)},
      {head_with({{"content-length", "+5"}}), Unexpected(WireError::bad_length)},
      {head_with({{"content-length", "-5"}}), Unexpected(WireError::bad_length)},
      {head_with({{"content-length", "1 2"}}), Unexpected(WireError::bad_length)},
      {head_with({{"content-length", ""}}), Unexpected(WireError::bad_length)},
      {head_with({{"content-length", "1234567890123"}}), Unexpected(WireError::bad_length)},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(body_length(c.head, 1024), c.expected)) << c.head.headers.size();

  EXPECT_EQ(status_code("HTTP/1.1 200 OK"), 200);
  // A status may carry the plus sign that a content-length may not.
  EXPECT_EQ(status_code("HTTP/1.1 +401"), 401);
  // One more than 16 bits can hold.
  EXPECT_EQ(status_code("HTTP/1.1 65536 Big"), std::nullopt);
  EXPECT_EQ(status_code("HTTP/1.1"), std::nullopt);
  EXPECT_EQ(status_code("HTTP/1.1 2x0"), std::nullopt);
}

TEST(RoomFraming, TheTextsEachSideWrites) {
  EXPECT_EQ(hello_request_text("127.0.0.1:4000", "{}"),
            "POST /rooms/hello HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(room_request_head("ab", 3, 10),
            "POST /rooms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: PelmarHMAC ab\r\nX-Pelmar-Seq: 3\r\n"
            "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(room_reply_text(200, "ff", false, "{}"),
            "HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-type: application/json\r\nx-pelmar-proof: ff\r\n\r\n{}");
  // An empty proof and an empty body each leave their header out, but the length of 0 stays.
  EXPECT_EQ(room_reply_text(404, "", true, ""),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(room_reply_text(431, "", true, ""),
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

}  // namespace
}  // namespace pelmar
