/*
 * Turns typed server text into a host, instance and port, decides whether the port is already
 * known, and builds and reads the SQL Server Browser exchange when it isn't. Parsing comes first,
 * and its result goes to the port decision; an empty port from there means the Browser has to be
 * asked. Nothing here opens a socket: the caller sends the request bytes and passes the reply
 * back. Failures share the connection-failed kind and carry a message telling the user what to
 * change.
 */
#include "drivers/mssql/mssql_address.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/text.hpp"

namespace pelmar {
namespace {

AppError address_error(std::string message) { return AppError::connection_failed(std::move(message)); }

// The 65535 limit keeps the narrowing cast lossless. Zero is refused for a typed port but accepted
// from a Browser reply.
std::optional<std::uint16_t> port_number(std::string_view text, bool allow_zero) {
  auto value = parse_plain_unsigned(text, 65535);
  if (!value || (*value == 0 && !allow_zero)) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Keeps empty pieces, so n separators give n + 1 pieces and an empty text gives one empty piece.
// The pieces point into `text`.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The value of the first pair whose key matches, when the pair has one.
std::optional<std::optional<std::string_view>> first_pair_value(const std::vector<std::string_view>& pieces,
                                                                std::string_view key) {
  // Keys sit at even positions, so stepping by two keeps a value that happens to read like a key
  // from being taken for one.
  for (std::size_t index = 0; index < pieces.size(); index += 2) {
    if (!equals_ignoring_ascii_case(pieces[index], key)) continue;
    // The outer optional is set and the inner one empty: the key is there but the record ends
    // before its value. A missing key leaves the outer one empty.
    if (index + 1 >= pieces.size()) return std::optional<std::string_view>{};
    return std::optional<std::string_view>{pieces[index + 1]};
  }
  return std::nullopt;
}

bool record_names_instance(const std::vector<std::string_view>& pieces, std::string_view instance) {
  auto value = first_pair_value(pieces, "InstanceName");
  return value && *value && equals_ignoring_ascii_case(**value, instance);
}

}  // namespace

Result<MssqlAddress> parse_mssql_address(std::string_view server_text) {
  std::string_view text = trim_unicode_white_space(server_text);
  // Runs before anything is split off, so the message quotes the whole trimmed address, prefix
  // included.
  if ((text.size() >= 3 && starts_with_ignoring_ascii_case(text, "np:")) ||
      (text.size() >= 4 && starts_with_ignoring_ascii_case(text, "lpc:"))) {
    return fail(address_error(
        fmt::format("“{}” is a named-pipe or shared-memory address. Pelmar connects over TCP/IP: enter the server name "
                    "(e.g. PCNAME\\SQLEXPRESS) and enable TCP/IP in SQL Server Configuration Manager.",
                    text)));
  }
  if (starts_with_ignoring_ascii_case(text, "tcp:")) text.remove_prefix(4);

  MssqlAddress address;
  // The port comes off before the instance; otherwise "srv\inst,1500" would give an instance named
  // "inst,1500". Searching from the end makes "a,b,1433" host "a,b" with port 1433.
  if (std::size_t comma = text.rfind(','); comma != std::string_view::npos) {
    auto port = port_number(trim_unicode_white_space(text.substr(comma + 1)), false);
    if (!port) {
      return fail(address_error(
          fmt::format("“{}”: the part after the comma must be a port number (e.g. PCNAME,1433).", server_text)));
    }
    address.port = port;
    text = trim_unicode_white_space(text.substr(0, comma));
  }
  if (std::size_t slash = text.find('\\'); slash != std::string_view::npos) {
    std::string_view instance = trim_unicode_white_space(text.substr(slash + 1));
    // An empty name leaves the instance unset, so "srv\" means the same as "srv" and never leads
    // to a Browser query.
    if (!instance.empty()) address.instance = std::string(instance);
    text = trim_unicode_white_space(text.substr(0, slash));
  }
  // Tested after the instance is cut off, so "(localdb)\MSSQLLocalDB" is caught as well. The whole
  // host must match: "(localdb)x" passes as an ordinary name.
  if (equals_ignoring_ascii_case(text, "(localdb)")) {
    return fail(address_error(
        "LocalDB only accepts named-pipe connections, which Pelmar doesn't use. Use SQL Server Express or Developer "
        "edition with TCP/IP enabled."));
  }
  if (text.empty() || text == "." || equals_ignoring_ascii_case(text, "(local)")) {
    address.host = "localhost";
  } else {
    address.host = std::string(text);
  }
  return address;
}

Result<std::optional<std::uint16_t>> settled_mssql_port(const MssqlAddress& address, std::uint16_t profile_port,
                                                        bool tunnelled) {
  if (address.port) return address.port;
  // With a named instance, a profile port of 1433 counts as not chosen, because it is the default;
  // 1533, say, is used directly. Without an instance the profile port is used whatever it is.
  if (!address.instance || profile_port != kMssqlDefaultPort) return std::optional<std::uint16_t>{profile_port};
  if (tunnelled) {
    return fail(address_error(fmt::format(
        "Through an SSH tunnel Pelmar can't ask SQL Server Browser for {}\\{}'s port. Enter the instance's TCP port "
        "in the Port field.",
        address.host, *address.instance)));
  }
  // A success holding no port, as distinct from a failure: the caller must ask the Browser.
  return std::optional<std::uint16_t>{};
}

std::vector<std::uint8_t> browser_request(std::string_view instance) {
  // Sized once and filled: GCC 12 at -O2 cannot prove that an insert at the end of a one-byte vector moves
  // nothing, and flags its unreachable move as out of bounds.
  std::vector<std::uint8_t> request(1 + instance.size());
  request[0] = 0x04;
  // The name's bytes go in unchanged, with no terminating zero: a 4-byte name makes a 5-byte
  // request.
  std::ranges::copy(instance, request.begin() + 1);
  return request;
}

Result<std::uint16_t> parse_browser_reply(std::span<const std::uint8_t> reply, std::string_view host,
                                          std::string_view instance) {
  // At least three bytes are required, so the subtraction of the 3-byte header below can't wrap.
  // Exactly three give an empty text, which ends as an unknown instance.
  if (reply.size() <= 2 || reply[0] != 0x05) {
    return fail(address_error(fmt::format("SQL Server Browser on {} sent a reply Pelmar couldn't read.", host)));
  }
  // Owns the converted text that the records and pieces below point into, so it must live as long
  // as the loop.
  std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(reply.data()) + 3, reply.size() - 3));
  for (std::string_view record : split_all(text, ";;")) {
    std::vector<std::string_view> pieces = split_all(record, ";");
    // The first record naming the instance decides the outcome, even when it has no usable port;
    // later records are not tried.
    if (!record_names_instance(pieces, instance)) continue;
    auto tcp = first_pair_value(pieces, "tcp");
    std::optional<std::uint16_t> port;
    if (tcp && *tcp) port = port_number(**tcp, true);
    // A missing tcp key, a key without a value and a number out of range all end in this one
    // message. In "InstanceName;X;tcp;;;" the record is cut at the first ";;", leaving tcp as its
    // last piece with no value.
    if (!port) {
      return fail(address_error(fmt::format(
          "{}\\{} doesn't accept TCP/IP connections. Enable TCP/IP for it in SQL Server Configuration Manager and "
          "restart the instance.",
          host, instance)));
    }
    return *port;
  }
  return fail(address_error(fmt::format("There's no SQL Server instance named “{}” on {}.", instance, host)));
}

AppError browser_silent_error(std::string_view host, std::string_view instance, std::string detail) {
  AppError error = address_error(fmt::format(
      "Couldn't get the port of {}\\{}: SQL Server Browser didn't answer (UDP {}). Start the “SQL Server Browser” "
      "service on that machine, or enter the instance's TCP port in the Port field (SQL Server Configuration Manager "
      "→ TCP/IP → IP Addresses → IPAll).",
      host, instance, kSqlBrowserPort));
  // The low-level failure stays out of the message and travels in `detail`.
  error.detail = std::move(detail);
  return error;
}

AppError browser_lookup_error(std::string_view host, std::string detail) {
  AppError error =
      address_error(fmt::format("Can't find the server “{}” — check the name, or use its IP address.", host));
  error.detail = std::move(detail);
  return error;
}

}  // namespace pelmar
