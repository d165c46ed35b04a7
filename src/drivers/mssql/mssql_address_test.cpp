/*
 * Drives the address parser, the port decision and the Browser reply reader through tables of
 * inputs with exact expected results. Messages are compared in full, so a change of wording in the
 * driver must be repeated here. The reply cases are built by a helper that puts a header before
 * plain text, which keeps the records readable.
 */
#include "drivers/mssql/mssql_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {
namespace {

// Starts at the closing quote; each case puts the opening quote and the quoted address in front.
constexpr std::string_view kPipeMessage =
    "” is a named-pipe or shared-memory address. Pelmar connects over TCP/IP: enter the server name (e.g. "
    "PCNAME\\SQLEXPRESS) and enable TCP/IP in SQL Server Configuration Manager.";
constexpr std::string_view kLocalDbMessage =
    "LocalDB only accepts named-pipe connections, which Pelmar doesn't use. Use SQL Server Express or Developer "
    "edition with TCP/IP enabled.";

// Takes the text as typed, since this refusal quotes the untrimmed input: " srv,x " keeps its
// outer spaces, while " np: " is quoted trimmed.
std::string comma_message(std::string_view text) {
  return "“" + std::string(text) + "”: the part after the comma must be a port number (e.g. PCNAME,1433).";
}

struct AddressCase {
  std::string_view text;
  MssqlAddress expected;
};

TEST(MssqlAddress, ServerTextsGiveHostInstanceAndPort) {
  // Covers the default host for empty and local forms, an empty instance that stays unset, a plus
  // sign before the port, and Unicode spaces around the name. "lpc" without its colon is an
  // ordinary host, and IPv6 text is kept as written because colons don't separate a port here.
  const AddressCase cases[] = {
      {".", {"localhost", {}, {}}},
      {"(LOCAL)", {"localhost", {}, {}}},
      {"  ", {"localhost", {}, {}}},
      {",1433", {"localhost", {}, 1433}},
      {".\\SQLEXPRESS", {"localhost", "SQLEXPRESS", {}}},
      {"srv\\inst,1500", {"srv", "inst", 1500}},
      {"srv\\", {"srv", {}, {}}},
      {"srv\\  ", {"srv", {}, {}}},
      {"srv,+1433", {"srv", {}, 1433}},
      {"srv , 1433 ", {"srv", {}, 1433}},
      {"a,b,1433", {"a,b", {}, 1433}},
      {"TCP:srv,1433", {"srv", {}, 1433}},
      {"lpc", {"lpc", {}, {}}},
      {"(localdb)x", {"(localdb)x", {}, {}}},
      {"[::1],1500", {"[::1]", {}, 1500}},
      {"fe80::1\\Inst", {"fe80::1", "Inst", {}}},
      {"\u00a0srv\u2003", {"srv", {}, {}}},
  };
  for (const AddressCase& entry : cases) {
    auto parsed = parse_mssql_address(entry.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << entry.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, entry.expected) << entry.text;
  }
}

struct RefusalCase {
  std::string_view text;
  std::string message;
};

TEST(MssqlAddress, UnservableFormsAreRefusedWithWhatToEnter) {
  // The port cases sit at the edges: 0 and 65536 lie just outside the accepted range, and a comma
  // with nothing after it is refused, not ignored.
  const RefusalCase cases[] = {
      {"NP:srv", "“NP:srv" + std::string(kPipeMessage)},
      {" np: ", "“np:" + std::string(kPipeMessage)},
      {"lpc:here", "“lpc:here" + std::string(kPipeMessage)},
      {"(localdb)\\MSSQLLocalDB", std::string(kLocalDbMessage)},
      {"(LocalDB)", std::string(kLocalDbMessage)},
      {"srv,0", comma_message("srv,0")},
      {"srv,", comma_message("srv,")},
      {"srv,-1", comma_message("srv,-1")},
      {"srv,65536", comma_message("srv,65536")},
      {"srv,14a3", comma_message("srv,14a3")},
      {"srv,+", comma_message("srv,+")},
      {" srv,x ", comma_message(" srv,x ")},
  };
  for (const RefusalCase& entry : cases) {
    auto parsed = parse_mssql_address(entry.text);
    ASSERT_FALSE(parsed) << entry.text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::connectionFailed);
    EXPECT_EQ(parsed.error().message, entry.message);
    // These refusals come from the text alone, so there is no underlying failure to attach.
    EXPECT_FALSE(parsed.error().detail);
  }
}

TEST(MssqlAddress, PortInTextWinsThenProfilePortThenBrowser) {
  const MssqlAddress with_port{"srv", "inst", 1500};
  const MssqlAddress instance{"srv", "inst", {}};
  const MssqlAddress plain{"srv", {}, {}};
  // A port in the text beats the profile port, and the tunnel doesn't matter because no Browser
  // query is needed.
  EXPECT_EQ(*settled_mssql_port(with_port, 1433, true), std::optional<std::uint16_t>(1500));
  EXPECT_EQ(*settled_mssql_port(plain, 1600, true), std::optional<std::uint16_t>(1600));
  // 1533 differs from the default, so it is used for the named instance even through a tunnel.
  EXPECT_EQ(*settled_mssql_port(instance, 1533, true), std::optional<std::uint16_t>(1533));
  // The outer result is a success; the empty port inside asks for a Browser query.
  EXPECT_EQ(*settled_mssql_port(instance, 1433, false), std::nullopt);
  auto tunnelled = settled_mssql_port(instance, 1433, true);
  ASSERT_FALSE(tunnelled);
  EXPECT_EQ(tunnelled.error().message,
            "Through an SSH tunnel Pelmar can't ask SQL Server Browser for srv\\inst's port. Enter the instance's TCP "
            "port in the Port field.");
}

// Builds a datagram: the kind byte, two bytes left at zero because the parser doesn't read them,
// then the text. Passing another `first` gives a reply the parser must reject.
std::vector<std::uint8_t> reply_of(std::string_view text, std::uint8_t first = 0x05) {
  // Sized up front: GCC 12 at -O3 misreads an insert that grows a braced vector (-Warray-bounds).
  std::vector<std::uint8_t> reply(3 + text.size(), 0);
  reply[0] = first;
  std::copy(text.begin(), text.end(), reply.begin() + 3);
  return reply;
}

// A zero port marks an expected refusal, so this table can't express a reply that really reports
// port 0.
struct ReplyCase {
  std::vector<std::uint8_t> reply;
  std::string_view instance;
  std::uint16_t port;  // 0 when refused
  std::string message;
};

TEST(MssqlBrowserReply, TheMatchingRecordGivesItsTcpPort) {
  const std::string no_tcp =
      "srv\\sqlexpress doesn't accept TCP/IP connections. Enable TCP/IP for it in SQL Server Configuration Manager "
      "and restart the instance.";
  const std::string unreadable = "SQL Server Browser on srv sent a reply Pelmar couldn't read.";
  const std::string no_instance = "There's no SQL Server instance named “sqlexpress” on srv.";
  // Several rows pin down how pairs are read. A second InstanceName or tcp in one record is
  // ignored, so "tcp;1433;tcp;99" gives 1433. A stray first piece, as in the "\xff" row, shifts
  // InstanceName to an odd position, where it is no longer a key, and the instance is not found. A
  // last record without its ";;" still counts. The two-byte row is one byte short of the smallest
  // readable reply.
  const ReplyCase cases[] = {
      {reply_of("ServerName;SRV;InstanceName;SQLEXPRESS;IsClustered;No;Version;16.0;tcp;49172;;"),
       "sqlexpress",
       49172,
       {}},
      {reply_of("ServerName;SRV;InstanceName;OTHER;tcp;1;;ServerName;SRV;InstanceName;sqlexpress;tcp;+2;;"),
       "sqlexpress",
       2,
       {}},
      {reply_of("InstanceName;OTHER;InstanceName;SQLEXPRESS;tcp;1;;"), "sqlexpress", 0, no_instance},
      {reply_of("InstanceName;SQLEXPRESS;tcp;;;"), "sqlexpress", 0, no_tcp},
      {reply_of("InstanceName;SQLEXPRESS;np;\\\\srv\\pipe;;"), "sqlexpress", 0, no_tcp},
      {reply_of("InstanceName;SQLEXPRESS;tcp;65536;;"), "sqlexpress", 0, no_tcp},
      {reply_of("InstanceName;SQLEXPRESS;tcp;1433;tcp;99;;"), "sqlexpress", 1433, {}},
      {reply_of("InstanceName;SQLEXPRESS;tcp;1500"), "sqlexpress", 1500, {}},
      {reply_of("InstanceName"), "sqlexpress", 0, no_instance},
      {reply_of(""), "sqlexpress", 0, no_instance},
      {reply_of("\xff;InstanceName;SQLEXPRESS;tcp;7;;"), "sqlexpress", 0, no_instance},
      {{0x05, 0x00}, "sqlexpress", 0, unreadable},
      {reply_of("InstanceName;SQLEXPRESS;tcp;1;;", 0x04), "sqlexpress", 0, unreadable},
  };
  for (const ReplyCase& entry : cases) {
    auto port = parse_browser_reply(entry.reply, "srv", entry.instance);
    // Selects which half of the row applies: the port on success, the message and kind on refusal.
    if (entry.port != 0) {
      ASSERT_TRUE(port) << port.error().message;
      EXPECT_EQ(*port, entry.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message, entry.message);
      EXPECT_EQ(port.error().kind, ErrorKind::connectionFailed);
    }
  }
}

TEST(MssqlBrowserReply, RequestIsTheUnicastByteAndTheNameAsEntered) {
  // The mixed case survives, as the name is sent without folding; matching against the reply
  // ignores case instead.
  EXPECT_EQ(browser_request("SqlExpress"),
            (std::vector<std::uint8_t>{0x04, 'S', 'q', 'l', 'E', 'x', 'p', 'r', 'e', 's', 's'}));
}

TEST(MssqlBrowserReply, FailuresOfTheExchangeCarryTheirDetail) {
  // Both builders are called directly with made-up failure texts, which must come back unchanged
  // in `detail` and not appear in the message.
  AppError silent = browser_silent_error("srv", "inst", "no reply within 2s");
  EXPECT_EQ(silent.message,
            "Couldn't get the port of srv\\inst: SQL Server Browser didn't answer (UDP 1434). Start the “SQL Server "
            "Browser” service on that machine, or enter the instance's TCP port in the Port field (SQL Server "
            "Configuration Manager → TCP/IP → IP Addresses → IPAll).");
  EXPECT_EQ(silent.detail, "no reply within 2s");
  AppError lookup = browser_lookup_error("nowhere", "Name or service not known");
  EXPECT_EQ(lookup.message, "Can't find the server “nowhere” — check the name, or use its IP address.");
  EXPECT_EQ(lookup.detail, "Name or service not known");
}

}  // namespace
}  // namespace pelmar
