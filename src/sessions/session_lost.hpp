// Session-lost detection: whether a statement's error means the server ended
// the tab's session, and the event that tells every window so.
#pragma once

#include <string_view>

#include "errors/app_error.hpp"

namespace pelmar {

class AppHandle;

// True for a connection failure, or when the message (ASCII letters
// lower-cased) names a server-side end of the session.
bool is_session_lost(const AppError& error);

// Sends "query:session_lost" {connectionId, tabId} to every window. A
// failure to send is ignored: the statement's own error still reaches the tab.
void emit_session_lost(const AppHandle& app, std::string_view connection_id, std::string_view tab_id);

}  // namespace pelmar
