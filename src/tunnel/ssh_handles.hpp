// Owners of libssh's C handles. A session is freed without a goodbye; code
// that wants to end a connected session politely calls ssh_disconnect first.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <type_traits>

#include "helpers/unique_fd.hpp"

namespace pelmar {

struct SshSessionFree {
  void operator()(ssh_session session) const { ssh_free(session); }
};
struct SshChannelFree {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshEventFree {
  void operator()(ssh_event event) const { ssh_event_free(event); }
};
struct SshCharFree {
  void operator()(char* text) const { ssh_string_free_char(text); }
};

using SshSessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionFree>;
using SshChannelPtr = std::unique_ptr<std::remove_pointer_t<ssh_channel>, SshChannelFree>;
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;
using SshEventPtr = std::unique_ptr<std::remove_pointer_t<ssh_event>, SshEventFree>;
using SshCharPtr = std::unique_ptr<char, SshCharFree>;

// A session over a socket it was handed. libssh does not close a socket it
// was given, so the socket is kept beside the session and closed after it.
struct SshConnection {
  UniqueFd socket{-1};
  SshSessionPtr session;  // declared last: freed before the socket closes
};

}  // namespace pelmar
