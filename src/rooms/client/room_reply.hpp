// The room endpoint's reply as the client reads it: the head and body taken
// from a session's bytes as they arrive, under the head limits and a body
// limit, and what the body answers the agent. No I/O: the session reads,
// feeds and keeps its own deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/expected.hpp"
#include "rooms/wire/http_framing.hpp"

namespace pelmar {

struct EndpointReply {
  std::uint16_t status = 0;
  HttpHead head;
  std::string body;
};

class EndpointReplyReader {
 public:
  enum class Step { more, reply, failed };
  explicit EndpointReplyReader(std::uint64_t body_limit) : body_limit_(body_limit) {}
  // Takes what it uses from the front of `unread`: Step::reply once a whole
  // reply is in, Step::more when the bytes ran out first; after a failure the
  // session's bytes can't be trusted to frame anything.
  Step take(std::string& unread);
  // The reply just completed; the reader is ready for the next one.
  EndpointReply take_reply();

 private:
  HeadReader heads_;
  std::uint64_t body_limit_;
  std::optional<EndpointReply> reply_;  // head read, body pending
  std::uint64_t body_length_ = 0;
  bool failed_ = false;
};

// A 200's body as JSON (null when it is none); otherwise the body's "error"
// text or a refusal naming the status.
Expected<nlohmann::json, std::string> endpoint_reply_answer(const EndpointReply& reply);

}  // namespace pelmar
