/*
 * Cuts endpoint replies out of a session's byte buffer, which may arrive in pieces, and turns a
 * finished reply into JSON or an error text. After Step::reply the caller must call take_reply
 * before feeding the reader again.
 */
#include "rooms/client/room_reply.hpp"

#include <string_view>
#include <utility>

namespace pelmar {

EndpointReplyReader::Step EndpointReplyReader::take(std::string& unread) {
  if (failed_) return Step::failed;
  const auto failed = [this] {
    failed_ = true;
    return Step::failed;
  };
  if (!reply_) {
    std::string_view input = unread;
    const auto step = heads_.take(input);
    // Drops just the bytes the head reader used; what remains is the start of the body.
    unread.erase(0, unread.size() - input.size());
    if (!step) return failed();
    if (*step == HeadReader::Step::more) return Step::more;
    EndpointReply reply;
    reply.head = heads_.take_head();
    const auto status = status_code(reply.head.first_line);
    if (!status) return failed();
    reply.status = *status;
    const auto length = body_length(reply.head, body_limit_);
    if (!length) return failed();
    body_length_ = *length;
    reply_ = std::move(reply);
  }
  // A partial body stays in unread, and since reply_ is set, the next call skips the head.
  if (unread.size() < body_length_) return Step::more;
  reply_->body = unread.substr(0, body_length_);
  unread.erase(0, body_length_);
  return Step::reply;
}

EndpointReply EndpointReplyReader::take_reply() {
  EndpointReply reply = std::move(*reply_);
  reply_.reset();
  body_length_ = 0;
  return reply;
}

Expected<nlohmann::json, std::string> endpoint_reply_answer(const EndpointReply& reply) {
  // With exceptions off, an empty or malformed body gives a discarded value, which becomes null.
  nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  if (reply.status == 200) return value;
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && error->is_string()) return Unexpected(error->get<std::string>());
  }
  return Unexpected("Pelmar refused the request (" + std::to_string(reply.status) + ").");
}

}  // namespace pelmar
