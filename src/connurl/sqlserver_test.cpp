/*
 * Checks the SQL Server forms with tables of input text and expected result. Three of the tests go
 * through parse_connection_text, so they also cover the choice of parser, and compare whole
 * outcomes given as JSON fields or a refusal reason. The last one calls split_ado_pairs directly,
 * because dropped, empty or unknown names can't be told apart in a finished connection.
 */
#include "connurl/sqlserver.hpp"

#include <gtest/gtest.h>

#include "connurl/connection_test_support.hpp"
#include "connurl/connection_url.hpp"

namespace pelmar::connurl {
namespace {

using testing_support::expected_connection;
using testing_support::outcome;
using testing_support::refusal;
using testing_support::RefusalCase;
using testing_support::TextCase;

// A separate copy of the parser's wording, so changing the message there fails these tests until
// both agree.
constexpr std::string_view kNamedInstance = "Named instances aren't resolved — enter the instance's TCP port.";
constexpr std::string_view kWindowsLogin = "Windows / Azure AD authentication isn't supported yet — use a SQL login.";

// Takes the fields without their outer braces and closes the object after a list of one warning.
// The warning is pasted in unescaped, so it must hold no quote or backslash; rows with several
// warnings write their JSON out in full.
std::string with_warning(std::string_view fields, std::string_view warning) {
  return "{" + std::string(fields) + R"(,"warnings":[")" + std::string(warning) + "\"]}";
}

// Several rows differ just in order or in a final ";", and that is their point.
// "Port=1500;Server=db1" ends without a port because the address replaces it, and
// "Server=db1:1444;Server=db2" loses 1444 the same way. "Encrypt" at the very end is an option
// with an empty value and warns, while "Encrypt;" is dropped before it reaches the option table.
TEST(SqlServerText, ConnectionStrings) {
  // The list type is spelled out because nested braces alone give the loop no element type to
  // deduce. "\\" in a plain literal is one backslash in the text under test.
  for (const auto& [text, partial] : std::initializer_list<TextCase>{
           {"Server=tcp:db1,1433;Database=app;User ID=sa;Encrypt=True;TrustServerCertificate=False",
            R"({"engine":"mssql","host":"db1","port":1433,"username":"sa","database":"app","name":"app @ db1",)"
            R"("tls":{"mode":"verify-full"}})"},
           {"Data Source=(local);Initial Catalog=app;Integrated Security=SSPI",
            with_warning(R"("engine":"mssql","host":"127.0.0.1","database":"app","name":"app @ 127.0.0.1")",
                         kWindowsLogin)},
           {"Data Source=(LOCAL);Integrated Security=false",
            R"({"engine":"mssql","host":"127.0.0.1","name":"127.0.0.1"})"},
           {"server=.", R"({"engine":"mssql","host":"127.0.0.1","name":"127.0.0.1"})"},
           {"Server=db1\\SQLEXPRESS", with_warning(R"("engine":"mssql","host":"db1","name":"db1")", kNamedInstance)},
           {"Server=db1\\SQLEXPRESS,1433",
            with_warning(R"("engine":"mssql","host":"db1","port":1433,"name":"db1")", kNamedInstance)},
           {"Port=1500;Server=db1", R"({"engine":"mssql","host":"db1","name":"db1"})"},
           {"Server=db1;Port=1500", R"({"engine":"mssql","host":"db1","port":1500,"name":"db1"})"},
           {"Server=db1;PortNumber= 1501 ;Port=abc", R"({"engine":"mssql","host":"db1","port":1501,"name":"db1"})"},
           {"Server=db1:1444;Server=db2", R"({"engine":"mssql","host":"db2","name":"db2"})"},
           {"Server=[::1]:1433", R"({"engine":"mssql","host":"::1","port":1433,"name":"::1"})"},
           {"Server=[::1]", R"({"engine":"mssql","host":"::1","name":"::1"})"},
           {"Server=[::1]x;Port=9", R"({"engine":"mssql","host":"::1","port":9,"name":"::1"})"},
           {"Server= my%20host ", R"({"engine":"mssql","host":"my host","name":"my host"})"},
           {"Server=TCP:db1", R"({"engine":"mssql","host":"db1","name":"db1"})"},
           {"Address=db1;Password=\"a;b\";Uid='o''brien';Database={x}}y}  ; Pwd",
            R"({"engine":"mssql","host":"db1","username":"o'brien","database":"x}y","name":"x}y @ db1",)"
            R"("password":""})"},
           {"Server=db1;Password=\"p\" tail;Database=app",
            R"({"engine":"mssql","host":"db1","database":"app","name":"app @ db1","password":"p"})"},
           {"Server=db1;Encrypt", R"({"engine":"mssql","host":"db1","name":"db1",)"
                                  R"("warnings":["Unknown Encrypt value — encryption stays required."]})"},
           {"Server=db1;Encrypt;", R"({"engine":"mssql","host":"db1","name":"db1"})"},
           {"Server=db1;Encrypt=maybe", R"({"engine":"mssql","host":"db1","name":"db1",)"
                                        R"("warnings":["Unknown Encrypt value — encryption stays required."]})"},
           {"Server=db1;Encrypt=Optional", R"({"engine":"mssql","host":"db1","name":"db1","tls":{"mode":"disable"}})"},
           {"Server=db1;Encrypt=strict",
            R"({"engine":"mssql","host":"db1","name":"db1","tls":{"mode":"verify-full"}})"},
           {"Server=db1;Encrypt=mandatory",
            R"({"engine":"mssql","host":"db1","name":"db1","tls":{"mode":"verify-full"}})"},
           {"Server=db1;TrustServerCertificate=yes",
            R"({"engine":"mssql","host":"db1","name":"db1","tls":{"trustServerCertificate":true}})"},
           {"Server=db1;Trust Server Certificate=maybe", R"({"engine":"mssql","host":"db1","name":"db1","tls":{}})"},
           {"Server=db1;Trusted_Connection=yes;Authentication=ActiveDirectoryPassword;InstanceName=x;"
            "HostNameInCertificate=y;Application Name=z;MultipleActiveResultSets=true",
            R"({"engine":"mssql","host":"db1","name":"db1","warnings":[")" + std::string(kWindowsLogin) + R"(",")" +
                std::string(kWindowsLogin) + R"(",")" + std::string(kNamedInstance) +
                R"(","A certificate host name override isn't supported — the server name is checked."]})"},
           {"Server=db1;User=;Database=;Pwd=", R"({"engine":"mssql","host":"db1","name":"db1","password":""})"},
       }) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(outcome(parse_connection_text(text)), expected_connection(partial)) << text;
  }
}

// The longest row shows which source wins. User "a@b" from the authority gives way to "user
// id=x+y", read as "x y"; the empty piece in "&&" is skipped; "user+id" matches no option; port
// 2000 comes from the query; and ";database=other" replaces the path's "d b". The password
// "p%3Bw:x" keeps its second colon and becomes "p;w:x".
TEST(SqlServerText, Urls) {
  // A password that is present but empty, as in "u:@db1", is expected as an empty string and not
  // as a missing field.
  for (const auto& [text, partial] : std::initializer_list<TextCase>{
           {"sqlserver://sa@db1:1433/app/?encrypt=false",
            R"({"engine":"mssql","host":"db1","port":1433,"username":"sa","database":"app","name":"app @ db1",)"
            R"("tls":{"mode":"disable"}})"},
           {"mssql://db1", R"({"engine":"mssql","host":"db1","name":"db1"})"},
           {"jdbc:sqlserver://db1\\INST:1433;databaseName=app;encrypt=true",
            with_warning(R"("engine":"mssql","host":"db1","port":1433,"database":"app","name":"app @ db1",)"
                         R"("tls":{"mode":"verify-full"})",
                         kNamedInstance)},
           {"sqlserver://a%40b:p%3Bw:x@db1/d%20b?user%20id=x+y&&user+id=z&port=2000;database=other",
            R"({"engine":"mssql","host":"db1","port":2000,"username":"x y","database":"other",)"
            R"("name":"other @ db1","password":"p;w:x"})"},
           {"sqlserver://u:@db1", R"({"engine":"mssql","host":"db1","username":"u","name":"db1","password":""})"},
           {"sqlserver://?server=db1", R"({"engine":"mssql","host":"db1","name":"db1"})"},
       }) {
    EXPECT_EQ(outcome(parse_connection_text(text)), expected_connection(partial)) << text;
  }
}

TEST(SqlServerText, Refusals) {
  // "%FF" and "%C3" are well-formed escapes, but their bytes aren't valid UTF-8 on their own, and
  // they get the same reason as a malformed "%zz". 70000 is numeric but above 65535, the largest
  // port. "Server=db1, " loses its last space to trimming, which leaves nothing after the comma.
  for (const auto& [text, reason] : std::initializer_list<RefusalCase>{
           {"Server=db1,abc", "the port is not a number"},
           {"Server=db1:", "the port is not a number"},
           {"Server=db1, ", "the port is not a number"},
           {"Server=db1,70000", "the port is not a number"},
           {"Server=[::1]:", "the port is not a number"},
           {"Server=[::1]:x", "the port is not a number"},
           {"Server=;Database=app", "the connection string has no Server"},
           {"Server=db%zz", "the host has a broken %-escape"},
           {"sqlserver:db1", "expected sqlserver://"},
           {"sqlserver:///app", "there is no host"},
           {"sqlserver://%FF@db1", "the user name has a broken %-escape"},
           {"sqlserver://u:%4@db1", "the password has a broken %-escape"},
           {"sqlserver://db1/%", "the database has a broken %-escape"},
           {"sqlserver://db1?%=1", "the option has a broken %-escape"},
           {"sqlserver://db1?a=%C3", "the option has a broken %-escape"},
           {"sqlserver://db1?server=db2,x", "the port is not a number"},
           {"sqlserver://db1;server=:", "the port is not a number"},
       }) {
    EXPECT_EQ(outcome(parse_connection_text(text)), refusal(reason)) << text;
  }
}

TEST(SqlServerText, SplitsConnectionStrings) {
  struct Case {
    std::string_view text;
    // Compared as a vector, so the order of the pairs and any duplicates count.
    std::vector<OptionPair> pairs;
  };
  // In "a={ {x}}y };b=2" the inner "{" is an ordinary character, "}}" stands for one "}", and the
  // spaces inside the braces stay, which gives " {x}y ". Text between a closing quote and the next
  // ";" is thrown away. "=v" gives a pair with an empty name; the splitter passes it on, and the
  // option table ignores it.
  for (const auto& [text, pairs] : std::initializer_list<Case>{
           {"", {}},
           {" ; ;", {}},
           {"a=1;b = 2 ;c=", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
           {"a=\"x;y\"  ignored; b='it''s'", {{"a", "x;y"}, {"b", "it's"}}},
           {"a={ {x}}y };b=2", {{"a", " {x}y "}, {"b", "2"}}},
           {"a=\"open", {{"a", "open"}}},
           {"a={open", {{"a", "open"}}},
           {"=v;x", {{"", "v"}, {"x", ""}}},
           {"x;y=1", {{"y", "1"}}},
           {"a=  \"q\"", {{"a", "q"}}},
           {"a=\t\"q\"", {{"a", "\"q\""}}},
       }) {
    EXPECT_EQ(split_ado_pairs(text), pairs) << text;
  }
}

}  // namespace
}  // namespace pelmar::connurl
