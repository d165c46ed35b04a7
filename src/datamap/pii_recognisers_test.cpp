/*
 * Tables of cases pin both stages of the recogniser. Three tests feed column names, with or
 * without a table name, to pii_kinds_of_column; the last feeds sampled cells to
 * count_matching_values. The tests share no state, and each loop streams the case into its
 * message, so a failure says which row broke. A new pattern or value rule is pinned by adding a
 * row.
 */
#include "datamap/pii_recognisers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelmar {
namespace {

using Json = nlohmann::json;
using C = PiiCategory;
using L = PiiConfidence;

// Whole lists are compared, so an extra kind, a lost kind or a changed confidence fails as well.
// Several rows guard against matches inside a longer word: "hotel" ends in "tel" and "statement"
// starts with "state", yet both must give nothing.
TEST(PiiRecognisers, ColumnNamesChooseTheKinds) {
  struct Case {
    std::string name;
    // Empty means that the name alone gives no reason to suspect the column. The order counts,
    // since vector equality goes element by element.
    std::vector<PiiKind> kinds;
  };
  const Case cases[] = {
      {"email", {{C::email, L::medium}}},
      {"E_Mail", {{C::email, L::medium}}},
      {"e-mail", {}},
      {"name", {{C::person_name, L::low}}},
      {"first_name", {{C::person_name, L::medium}}},
      {"surname", {{C::person_name, L::medium}}},
      {"customer_name", {}},
      {"ip", {{C::ip_address, L::medium}}},
      {"client_ip", {{C::ip_address, L::medium}}},
      {"zip", {}},
      {"email_address", {{C::email, L::medium}}},  // its postal match dropped
      {"ip_address", {{C::ip_address, L::medium}}},
      {"mac_address", {}},
      {"IpAddress", {{C::ip_address, L::medium}}},
      {"e_mail_address", {{C::email, L::medium}}},
      {"mailing_address", {{C::postal_address, L::low}}},
      {"zip_code", {{C::postal_address, L::low}}},  // words, not letters: "zip" holds no "ip"
      // Shipping columns are a customer's address; a company is not a person's.
      {"ship_address", {{C::postal_address, L::low}}},
      {"ship_city", {{C::postal_address, L::low}}},
      {"ship_postal_code", {{C::postal_address, L::low}}},
      {"ShipCountry", {{C::postal_address, L::low}}},
      {"contact_name", {{C::person_name, L::medium}}},
      {"ContactName", {{C::person_name, L::medium}}},
      {"company_name", {}},
      {"street", {{C::postal_address, L::low}}},
      {"date_of_birth", {{C::date_of_birth, L::medium}}},
      {"birthday", {{C::date_of_birth, L::medium}}},
      {"mobile_phone", {{C::phone, L::medium}}},
      {"hotel", {}},
      {"tel", {{C::phone, L::medium}}},
      {"cc_number", {{C::card_number, L::medium}}},
      {"bank_account", {{C::iban, L::medium}}},
      {"ssn", {{C::national_id, L::medium}}},
      {"passport_no", {{C::national_id, L::medium}}},
      {"billing_city", {{C::postal_address, L::low}}},
      // CamelCase reads as snake_case.
      {"BillingCity", {{C::postal_address, L::low}}},
      {"FirstName", {{C::person_name, L::medium}}},
      {"EMail", {{C::email, L::medium}}},
      {"DOB", {{C::date_of_birth, L::medium}}},
      {"CustomerName", {}},
      {"Fax", {{C::phone, L::medium}}},
      {"State", {{C::postal_address, L::low}}},
      {"BillingCountry", {{C::postal_address, L::low}}},
      {"Company", {}},
      {"statement", {}},
      {"district", {{C::postal_address, L::low}}},
      {"username", {{C::person_name, L::medium}}},
      {"user_name", {{C::person_name, L::medium}}},
  };
  // Calls the overload without a table, so the bare "name" row expects the low person_name kind
  // here; the tests below show how a table changes that.
  for (const Case& c : cases) EXPECT_EQ(pii_kinds_of_column(c.name), c.kinds) << c.name;
}

TEST(PiiRecognisers, ABareNameIsAPersonsInATableOfPeopleOnly) {
  struct Case {
    std::string table;
    bool person;
  };
  // The word for people may be plural, capitalised or one part of a snake_case name, but has to
  // stand as a word: "user_roles" counts through "user", while "customerorders" does not count
  // although it starts with "customer".
  const Case cases[] = {
      {"customer", true}, {"Employees", true}, {"app_users", true}, {"people", true},     {"MediaType", false},
      {"genre", false},   {"playlist", false}, {"track", false},    {"user_roles", true}, {"customerorders", false},
  };
  const std::vector<PiiKind> person = {{C::person_name, L::low}};
  for (const Case& c : cases) {
    EXPECT_EQ(pii_kinds_of_column("name", c.table), c.person ? person : std::vector<PiiKind>{}) << c.table;
  }
  // The table narrows the bare "name" and nothing more: "first_name" keeps its medium kind even in
  // a table of genres.
  EXPECT_EQ(pii_kinds_of_column("first_name", "genre"), (std::vector<PiiKind>{{C::person_name, L::medium}}));
}

// A list of places names places: its own place column is no one's address,
// while the same column beside a person is.
TEST(PiiRecognisers, APlaceColumnOfItsOwnListIsNoAddress) {
  struct Case {
    std::string column;
    std::string table;
    bool postal;
  };
  // Singular, plural and capitalised table names have to be recognised as the column's own list,
  // including the irregular "countries" and "Cities". The row address.address stays postal: a
  // table of addresses is no list of places.
  const Case cases[] = {
      {"city", "city", false},       {"country", "country", false},   {"country", "countries", false},
      {"City", "Cities", false},     {"district", "district", false}, {"city", "address", true},
      {"district", "address", true}, {"address", "address", true},    {"country", "customer", true},
  };
  for (const Case& c : cases) {
    const std::vector<PiiKind> kinds = pii_kinds_of_column(c.column, c.table);
    // Searches for one exact pair instead of comparing lists, so other kinds beside it do not
    // matter, but a postal match at another confidence counts as absent.
    EXPECT_EQ(std::ranges::find(kinds, PiiKind{C::postal_address, L::low}) != kinds.end(), c.postal)
        << c.table << "." << c.column;
  }
}

TEST(PiiRecognisers, SampledValuesDecide) {
  struct Case {
    C category;
    Json value;
    bool passes;
  };
  // Phones need 7 to 15 digits, as the rows with 6, 7 and 16 digits show, and a plus sign inside
  // the number fails. Cards follow the Luhn sum: for 4111 1111 1111 1111 the doubled digits give 8
  // + 7 * 2 = 22 and the others 8, so 30, a multiple of 10; ending in 2 it is 31 and fails. For
  // the IBAN, 33 instead of 32 at the end moves the remainder modulo 97 from 1 to 28.
  const Case cases[] = {
      {C::phone, "+49 (30) 1234-567", true},
      {C::phone, "4+9 (30) 1234-567", false},
      {C::phone, "123456", false},
      {C::phone, "1234567890123456", false},
      {C::phone, "1234567", true},
      {C::card_number, "4111 1111 1111 1111", true},
      {C::card_number, "4111-1111-1111-1111", true},
      {C::card_number, "4111 1111 1111 1112", false},
      {C::card_number, "4111.1111.1111.1111", false},
      {C::card_number, Json(4111111111111111LL), true},
      {C::iban, "GB82 WEST 1234 5698 7654 32", true},
      {C::iban, "gb82west12345698765432", true},
      {C::iban, "GB82 WEST 1234 5698 7654 33", false},
      {C::ip_address, "192.168.0.1", true},
      {C::ip_address, "10.0.0.0/8", true},
      {C::ip_address, "::1", true},
      {C::ip_address, "2001:db8::/32", true},
      {C::ip_address, "192.168.0.256", false},
      {C::ip_address, "db.example.com", false},
      {C::email, "  ann@example.com  ", true},
      {C::email, "ann@example", false},
      {C::email, "stanis\u0142aw.w\u00f3jcik@wp.pl", true},
      {C::email, "\u7528\u6237@\u4f8b\u5b50.\u5e7f\u544a", true},
      {C::email, "ann@@example.com", false},
      {C::email, Json(12), false},
      {C::email, Json(nullptr), false},
      {C::phone, Json(nullptr), false},
      {C::national_id, "123-45-6789", false},
      {C::person_name, "Ann", false},
  };
  for (const Case& c : cases) {
    // Each value is a sample of one cell, so the count is 1 or 0 and shows directly whether that
    // value passed.
    EXPECT_EQ(count_matching_values(c.category, {c.value}), c.passes ? 1U : 0U) << c.value.dump();
  }
  // Cells that fail or are not text are passed over without ending the count: the two addresses
  // count, while true, "x" and the empty array do not.
  EXPECT_EQ(count_matching_values(C::email, {"a@b.io", Json(true), "x", "c@d.org", Json::array()}), 2U);
}

}  // namespace
}  // namespace pelmar
