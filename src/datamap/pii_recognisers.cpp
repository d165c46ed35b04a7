/*
 * Judges whether a column holds personal data in two separate ways, by its name and by its values.
 * For names, pii_kinds_of_column splits the name into lower-case words and runs the patterns over
 * it; the form that also takes a table starts from that result and removes kinds the table's name
 * makes unlikely. For values, count_matching_values turns each cell into text and applies one
 * category's check through passes. The compiled expressions for both live in one shared object.
 */
#include "datamap/pii_recognisers.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "text/text.hpp"

namespace pelmar {
namespace {

// RE2 objects can be neither copied nor moved, so the vector holds them through pointers.
struct NamePattern {
  std::unique_ptr<re2::RE2> expression;
  PiiCategory category;
  PiiConfidence confidence;
};

struct Recognisers {
  Recognisers();
  std::vector<NamePattern> names;
  // Letters and digits of any script: an address may be internationalised.
  re2::RE2 email{R"(^[\p{L}\p{N}._%+'-]+@[\p{L}\p{N}-]+(\.[\p{L}\p{N}-]+)*\.\p{L}{2,}$)"};
};

Recognisers::Recognisers() {
  struct Row {
    const char* pattern;
    PiiCategory category;
    PiiConfidence confidence;
  };
  // Names arrive lower-cased and split by underscores, so patterns are written that way. The (^|_)
  // and (_|$) guards keep short words whole: tel matches home_tel but not hotel. Rows are
  // independent, so id_card_no gives both card_number and national_id, in row order.
  constexpr std::array<Row, 10> kRows{{
      {"e_?mail", PiiCategory::email, PiiConfidence::medium},
      {"phone|mobile|(^|_)tel(_|$)|telephone|msisdn|(^|_)cell(_|$)|(^|_)fax(_|$)", PiiCategory::phone,
       PiiConfidence::medium},
      {"card|(^|_)pan(_|$)|(^|_)cc_?(num|number)?(_|$)|credit", PiiCategory::card_number, PiiConfidence::medium},
      {"iban|(^|_)account_?(no|num|number)(_|$)|bank_?account", PiiCategory::iban, PiiConfidence::medium},
      // Word starts only: a ship_address is a street.
      {"(^|_)ip(_|$)|(^|_)ip_?addr|remote_?addr|client_?ip", PiiCategory::ip_address, PiiConfidence::medium},
      {"ssn|national_?id|(^|_)nin(_|$)|passport|tax_?id|(^|_)tin(_|$)|social_?security|id_?card_?(no|num|number)",
       PiiCategory::national_id, PiiConfidence::medium},
      {"address|street|(^|_)addr(_|$)|zip_?code|postal|postcode|(^|_)(city|district|state|province|country)(_|$)",
       PiiCategory::postal_address, PiiConfidence::low},
      // An account's user name names its person as surely as a full name.
      {"(first|last|middle|full|given|family|sur|maiden|contact|user)_?name|^surname$", PiiCategory::person_name,
       PiiConfidence::medium},
      {"^name$", PiiCategory::person_name, PiiConfidence::low},
      {"(^|_)dob(_|$)|birth", PiiCategory::date_of_birth, PiiConfidence::medium},
  }};
  for (const Row& row : kRows) names.push_back({std::make_unique<re2::RE2>(row.pattern), row.category, row.confidence});
}

// Compiled once, on first use, and shared read-only.
const Recognisers& recognisers() {
  static const Recognisers built;
  return built;
}

// A postal match names no address of a network or a mailbox: a word "ip",
// "mac", "mail" or "email", or one of them run into "addr…" (ipaddress),
// drops it. Words, not letters: ship_city and zip_code are postal.
bool names_another_address(std::string_view lowered) {
  static constexpr std::array<std::string_view, 4> kOthers = {"ip", "mac", "mail", "email"};
  std::size_t start = 0;
  // In ip_address the first word is ip, which drops the match; in mailing_address, mail is
  // followed by ing, so it stays postal. An empty last word is looked at too, after which start
  // passes the size and the loop ends.
  while (start <= lowered.size()) {
    const std::size_t end = std::min(lowered.find('_', start), lowered.size());
    const std::string_view word = lowered.substr(start, end - start);
    for (const std::string_view other : kOthers) {
      if (word == other || (word.starts_with(other) && word.substr(other.size()).starts_with("addr"))) return true;
    }
    start = end + 1;
  }
  return false;
}

// A number is checked through its JSON text, so a card number stored as an integer is still seen.
// Booleans, nulls, arrays and objects give no text.
std::optional<std::string> cell_text(const nlohmann::json& value) {
  if (value.is_string()) return std::string(trim_unicode_white_space(value.get_ref<const std::string&>()));
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

// A plus may stand only at the front, separators are skipped, and the digit count decides:
// 555-0100 has 7 and passes, 555-010 has 6 and fails.
bool is_phone(std::string_view text) {
  std::size_t digits = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (is_digit(c)) {
      ++digits;
    } else if (c == '+') {
      if (at != 0) return false;
    } else if (std::string_view(" -().").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return digits >= 7 && digits <= 15;
}

// Doubles every second digit from the right, takes 9 off results above 9, and wants a sum
// divisible by 10: 18 gives 8 + 2 = 10. It expects digits only, and an empty string would pass, so
// the caller checks the length first.
bool passes_luhn(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
    int digit = *at - '0';
    if (doubled) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

bool is_card_number(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (is_digit(c)) {
      digits += c;
    } else if (c != ' ' && c != '-') {
      return false;
    }
  }
  return digits.size() >= 13 && digits.size() <= 19 && passes_luhn(digits);
}

bool is_iban(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (!is_space(c)) compact += ascii_upper(c);
  }
  // Must precede the indexing and the substr below, which need at least four characters.
  if (compact.size() < 15 || compact.size() > 34) return false;
  if (!is_upper_letter(compact[0]) || !is_upper_letter(compact[1]) || !is_digit(compact[2]) || !is_digit(compact[3])) {
    return false;
  }
  const std::string moved = compact.substr(4) + compact.substr(0, 4);
  // The whole number would overflow an int, so only its remainder by 97 is carried; the largest
  // step is 96 * 100 + 35.
  int remainder = 0;
  for (const char c : moved) {
    if (is_digit(c)) {
      remainder = (remainder * 10 + (c - '0')) % 97;
    } else if (is_upper_letter(c)) {
      // A letter stands for two digits, from 10 for A to 35 for Z, so the remainder shifts by 100:
      // after 5, an A gives 510 % 97 = 25.
      const int number = c - 'A' + 10;
      remainder = (remainder * 100 + number) % 97;
    } else {
      return false;
    }
  }
  return remainder == 1;
}

bool is_ip_address(std::string_view text) {
  const std::string address(text.substr(0, text.find('/')));
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, address.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

bool passes(PiiCategory category, std::string_view text) {
  switch (category) {
    case PiiCategory::email: return re2::RE2::FullMatch(text, recognisers().email);
    case PiiCategory::phone: return is_phone(text);
    case PiiCategory::card_number: return is_card_number(text);
    case PiiCategory::iban: return is_iban(text);
    case PiiCategory::ip_address: return is_ip_address(text);
    // These four have no check on values, so they rest on the column name and count zero matches.
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new category.
    case PiiCategory::national_id:
    case PiiCategory::postal_address:
    case PiiCategory::person_name:
    case PiiCategory::date_of_birth: break;
  }
  return false;
}

// BillingCity, billingCity and billing_city alike: a word boundary inside
// CamelCase becomes an underscore.
std::string snake_lowered(std::string_view name) {
  std::string lowered;
  lowered.reserve(name.size() + name.size() / 4);
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char c = name[at];
    if (at > 0 && is_upper_letter(c)) {
      const char before = name[at - 1];
      const bool after_lower = (before >= 'a' && before <= 'z') || is_digit(before);
      // Ends a run of capitals before the word that follows, so XMLFile becomes xml_file; the test
      // above turns userID into user_id. An underscore already there gets no second one.
      const bool ends_capitals =
          is_upper_letter(before) && at + 1 < name.size() && name[at + 1] >= 'a' && name[at + 1] <= 'z';
      if (after_lower || ends_capitals) lowered += '_';
    }
    lowered += (is_upper_letter(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lowered;
}

// Words of table names that are about people; a bare "name" elsewhere names
// a genre, a playlist or a product.
constexpr std::array<std::string_view, 32> kPersonWords = {
    "customer", "client",     "user",      "person",    "people",    "employee", "staff",   "member",
    "contact",  "author",     "artist",    "actor",     "owner",     "patient",  "student", "teacher",
    "account",  "subscriber", "guest",     "passenger", "driver",    "buyer",    "seller",  "manager",
    "agent",    "applicant",  "candidate", "profile",   "recipient", "sender",   "player",  "worker"};

// One matching word is enough, in the singular or with a plain s: CustomerAccounts splits into
// customer and accounts and counts. Whole words are compared, so username does not match user.
bool names_people(std::string_view table) {
  const std::string words = snake_lowered(table);
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t end = words.find_first_of("_ .-", start);
    if (end == std::string::npos) end = words.size();
    std::string_view word = std::string_view(words).substr(start, end - start);
    for (const std::string_view person : kPersonWords) {
      if (word == person || (word.size() == person.size() + 1 && word.starts_with(person) && word.back() == 's'))
        return true;
    }
    start = end + 1;
  }
  return false;
}

// The place column of a list of places (city.city, countries.country) names
// the place itself, no one's address.
bool names_its_own_list(std::string_view column, std::string_view table) {
  static constexpr std::array<std::string_view, 5> kPlaces = {"city", "district", "state", "province", "country"};
  const std::string place = snake_lowered(column);
  // The column must be a place word and nothing more, so ship_city stays an address even in a
  // table called cities.
  if (std::ranges::find(kPlaces, place) == kPlaces.end()) return false;
  const std::string list = snake_lowered(table);
  return list == place || list == place + "s" ||
         (place.ends_with('y') && list == place.substr(0, place.size() - 1) + "ies");
}

}  // namespace

// The removals compare category and confidence together, so they must agree with the low rows of
// the pattern table; a row raised to medium would no longer be removed. A first_name column keeps
// its kind in any table.
std::vector<PiiKind> pii_kinds_of_column(std::string_view name, std::string_view table) {
  std::vector<PiiKind> kinds = pii_kinds_of_column(name);
  if (snake_lowered(name) == "name" && !names_people(table)) {
    std::erase(kinds, PiiKind{PiiCategory::person_name, PiiConfidence::low});
  }
  if (names_its_own_list(name, table)) std::erase(kinds, PiiKind{PiiCategory::postal_address, PiiConfidence::low});
  return kinds;
}

std::vector<PiiKind> pii_kinds_of_column(std::string_view name) {
  const std::string lowered = snake_lowered(name);
  std::vector<PiiKind> kinds;
  for (const NamePattern& pattern : recognisers().names) {
    // PartialMatch searches anywhere in the name, so only the anchors inside a pattern tie it to a
    // word or to the whole name.
    if (!re2::RE2::PartialMatch(lowered, *pattern.expression)) continue;
    // Skips this one kind only: email_address loses postal_address and keeps email.
    if (pattern.category == PiiCategory::postal_address && names_another_address(lowered)) continue;
    kinds.emplace_back(pattern.category, pattern.confidence);
  }
  return kinds;
}

// Cells are counted one by one, repeats included, and an empty list gives 0.
std::uint32_t count_matching_values(PiiCategory category, const std::vector<nlohmann::json>& values) {
  std::uint32_t matched = 0;
  for (const nlohmann::json& value : values) {
    const std::optional<std::string> text = cell_text(value);
    if (text && passes(category, *text)) ++matched;
  }
  return matched;
}

}  // namespace pelmar
