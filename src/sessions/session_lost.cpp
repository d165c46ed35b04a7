/*
 * Classifies an error by its kind first and its message text second, and broadcasts the loss as an
 * event whose sending failures stay inside this code.
 */
#include "sessions/session_lost.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "dispatch/app_handle.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {}  // namespace

bool is_session_lost(const AppError& error) {
  // Fragments must be written in lower case, because they are searched for in a lower-cased
  // message; a capital letter here would never match. They may occur anywhere in it.
  static constexpr std::array<std::string_view, 4> kLostFragments = {"terminating connection", "server has gone away",
                                                                     "lost connection to", "connection was killed"};
  if (error.kind == ErrorKind::connectionFailed) return true;
  const std::string message = ascii_lowered(error.message);
  return std::any_of(kLostFragments.begin(), kLostFragments.end(),
                     [&message](std::string_view fragment) { return message.find(fragment) != std::string::npos; });
}

void emit_session_lost(const AppHandle& app, std::string_view connection_id, std::string_view tab_id) {
  try {
    app.shell().emit_all("query:session_lost", {{"connectionId", connection_id}, {"tabId", tab_id}});
  } catch (const std::exception&) {
    // Deliberately ignored; see the header.
  }
}

}  // namespace pelmar
