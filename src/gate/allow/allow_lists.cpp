/*
 * Reduces query plans, session rows, top-query rows and settings to the parts named in
 * allow-lists. A plan is sorted by its first visible character into JSON, XML or plain text; each
 * route gathers output lines that are joined at the end. Expressions and query texts go through
 * the statement reducer, and names are checked against the caller's KnownNames. Rows are rebuilt
 * from an empty object instead of having fields removed, so a new field in the input stays out
 * until it is listed here. The functions keep no state between calls apart from the compiled
 * patterns.
 */
#include "gate/allow/allow_lists.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "ai/secrets/regex_replace.hpp"
#include "gate/allow/word_lists.hpp"
#include "gate/redact/name_patterns.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::string_view kMasked = "\u2039masked\u203a";
constexpr std::string_view kPartSeparator = " \u00b7 ";
constexpr std::size_t kMaxLabelBytes = 48;
constexpr std::size_t kMaxSettingNameBytes = 64;
constexpr std::size_t kMaxSettingValueBytes = 40;

// Entries of this list and the next two must be lower case, because they are compared with a
// lowered key; the output still shows the key as the plan spelled it.
constexpr std::string_view kLabelKeys[] = {"node type",      "join type",          "operation",   "strategy",
                                           "sort method",    "access_type",        "select_type", "partial mode",
                                           "scan direction", "parent relationship"};
constexpr std::string_view kNameKeys[] = {"key",        "schema",        "cte name",      "index name",
                                          "table_name", "relation name", "function name", "used_key_parts"};
constexpr std::string_view kExpressionKeys[] = {"filter",      "tid cond",     "order by",        "sort key",
                                                "hash cond",   "group key",    "index cond",      "merge cond",
                                                "join filter", "recheck cond", "one-time filter", "attached_condition"};
// Unlike the JSON keys, these attribute names are compared exactly as spelled, case included.
constexpr std::string_view kXmlNumeric[] = {"EstimateIO",
                                            "AvgRowSize",
                                            "ActualRows",
                                            "EstimateCPU",
                                            "ActualCPUms",
                                            "EstimateRows",
                                            "ActualRowsRead",
                                            "ActualElapsedms",
                                            "ActualExecutions",
                                            "EstimatedRowsRead",
                                            "ActualLogicalReads",
                                            "ActualPhysicalReads",
                                            "EstimatedTotalSubtreeCost"};

struct PlanPatterns {
  // Groups: 1 is the slash of a closing tag, 2 the element name, 3 all the attributes as one run,
  // 4 the slash of a self-closing tag. Names are letters only, so a header such as <?xml
  // version="1.0"?> doesn't match and is passed over.
  re2::RE2 xml_tag{R"re(<(/?)([A-Za-z]+)((?:\s+[A-Za-z]+=\x22[^\x22]*\x22)*)\s*(/?)>)re"};
  re2::RE2 xml_attribute{R"re(([A-Za-z]+)="([^"]*)")re"};
  // Matches a parenthesised group only if it consists wholly of these keys with numbers or ranges,
  // such as (cost=0.00..35.50 rows=10 width=4), so it can be kept word for word.
  re2::RE2 cost_group{
      R"re(\((?:(?:cost|actual time|time|rows|width|loops)=[0-9.e+-]+(?:\.\.[0-9.e+-]+)?\s*)+\)|\(never executed\))re"};
  // The tail after the key admits letters, digits, spaces and a few signs, but no quotes or
  // brackets. A line with anything else in it fails the match and is reduced like an ordinary plan
  // line.
  re2::RE2 summary_line{
      R"re((?i)^\s*(?:planning time|execution time|rows removed by (?:filter|index recheck|join filter)|heap fetches|workers (?:planned|launched)|buffers|planning|memory usage|batches|sort method|peak memory)\b[a-z :=0-9.,kmb]*$)re"};
};

const PlanPatterns& plan_patterns() {
  // Compiled once, on first use; initialisation of a local static is thread-safe.
  static const PlanPatterns kPatterns;
  return kPatterns;
}

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view key) {
  for (std::string_view entry : list) {
    if (entry == key) return true;
  }
  return false;
}

// The number must fill the whole text: "35.5" passes, while "12 ", "n/a", "4MB" and values out of
// double's range don't. Callers trim first if padding is acceptable.
bool parses_as_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool is_plain_label(std::string_view text) {
  if (text.empty() || text.size() > kMaxLabelBytes) return false;
  return std::ranges::all_of(text, [](char byte) {
    return is_ascii_letter(byte) || is_ascii_digit(byte) || byte == ' ' || byte == '-' || byte == '_';
  });
}

// The one fallback for SQL text: if the reducer gives no result, a fixed notice takes its place,
// never the original text.
std::string reduced_or_withheld(std::string_view text, Engine engine, const KnownNames& known) {
  return reduce_statement_text(text, engine, known).value_or(std::string(kQueryTextWithheld));
}

// KnownNames must hold lower-case names, since the lookup lowers the name first. A hit returns the
// caller's spelling: "Orders" is kept when "orders" is known.
std::string known_or_id(std::string_view name, const KnownNames& known) {
  return known.contains(unicode_lower(name)) ? std::string(name) : std::string("<id>");
}

std::string indented(std::size_t depth, const std::vector<std::string>& parts) {
  return std::string(depth * 2, ' ') + join_texts(parts, kPartSeparator);
}

// Returns the printable part for one string member, or nothing, which drops the key as well. A
// test that fails on the value falls through to the next list: a "Sort Method" of "external merge
// sort x(1)" is a listed label, but its bracket isn't plain, no later list has the key, and so it
// vanishes.
std::optional<std::string> string_part(const std::string& key, const std::string& lowered, const std::string& value,
                                       Engine engine, const KnownNames& known) {
  const std::string_view trimmed = trim_unicode_white_space(value);
  if (plan_metric_keys().contains(lowered) && parses_as_double(trimmed)) return key + "=" + std::string(trimmed);
  if (listed(kLabelKeys, lowered) && is_plain_label(value)) return key + ": " + value;
  if (listed(kNameKeys, lowered)) return key + ": " + known_or_id(value, known);
  if (listed(kExpressionKeys, lowered)) return key + ": " + reduced_or_withheld(value, engine, known);
  return std::nullopt;
}

// depth counts the open RelOp elements. An opening RelOp prints at the current depth and then
// raises it, even if it printed nothing, because its closing tag will lower it again; a
// self-closing one has no closing tag and must not raise it.
void reduce_xml_plan(std::string_view plan, const KnownNames& known, std::vector<std::string>& lines) {
  std::size_t depth = 0;
  for_each_match(plan, plan_patterns().xml_tag, [&](const std::vector<std::string_view>& tag) {
    const std::string_view element = tag[2];
    if (tag[1] == "/") {
      // The depth check keeps a stray closing tag from wrapping the unsigned counter.
      if (element == "RelOp" && depth > 0) --depth;
      return;
    }
    std::vector<std::string> parts;
    for_each_match(tag[3], plan_patterns().xml_attribute, [&](const std::vector<std::string_view>& attribute) {
      const std::string name(attribute[1]);
      const std::string_view value = attribute[2];
      if (listed(kXmlNumeric, name) && parses_as_double(value)) {
        parts.push_back(name + "=" + std::string(value));
      } else if ((name == "LogicalOp" || name == "PhysicalOp") && is_plain_label(value)) {
        parts.push_back(name + ": " + std::string(value));
      } else if (element == "Object" && (name == "Schema" || name == "Table" || name == "Index")) {
        std::string_view bare = value;
        // Brackets come off before the lookup, so [Orders] is looked up as orders.
        if (bare.starts_with('[')) bare.remove_prefix(1);
        if (bare.ends_with(']')) bare.remove_suffix(1);
        parts.push_back(name + ": " + known_or_id(bare, known));
      }
    });
    if (element == "RelOp") {
      if (!parts.empty()) lines.push_back(indented(depth, parts));
      if (tag[4] != "/") ++depth;
    } else if ((element == "Object" || element == "RunTimeCountersPerThread") && !parts.empty()) {
      // The enclosing RelOp has already raised depth, so one is taken off to line its details up
      // with it.
      lines.push_back(indented(depth > 0 ? depth - 1 : 0, parts));
    }
  });
}

// Empty for a non-string, or when the masking step yields no text. Each caller decides what that
// means: a session row shows a placeholder, a top-query row leaves the field out.
std::optional<std::string> masked_label(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return mask_secret_like(value.get<std::string>());
}

bool is_ascii_alnum_text(std::string_view text) {
  return std::ranges::all_of(text, [](char byte) { return is_ascii_letter(byte) || is_ascii_digit(byte); });
}

}  // namespace

// Prints an object's own kept members as one line, then visits its children, which are held back
// until the loop ends so that a parent precedes them. Children are indented only if the parent
// printed something: {"x": {"Node Type": "Hash"}} gives "Node Type: Hash" with no indent. Array
// items stay at the array's depth; booleans and nulls are dropped. The child pointers refer into
// value, which outlives the call.
void reduce_json_plan_node(const nlohmann::json& value, std::size_t depth, Engine engine, const KnownNames& known,
                           std::vector<std::string>& lines) {
  if (value.is_array()) {
    for (const nlohmann::json& item : value) reduce_json_plan_node(item, depth, engine, known, lines);
    return;
  }
  if (!value.is_object()) return;
  std::vector<std::string> parts;
  std::vector<const nlohmann::json*> children;
  for (const auto& [key, member] : value.items()) {
    const std::string lowered = ascii_lowered(key);
    if (member.is_number()) {
      if (plan_metric_keys().contains(lowered)) parts.push_back(key + "=" + member.dump());
    } else if (member.is_string()) {
      if (auto part = string_part(key, lowered, member.get<std::string>(), engine, known)) parts.push_back(*part);
    } else if (member.is_array()) {
      // Lists under these keys hold texts to reduce, such as sort keys; other arrays may hold
      // nested plan nodes.
      if (listed(kNameKeys, lowered) || listed(kExpressionKeys, lowered)) {
        parts.push_back(key + ": " + join_texts(reduce_statement_list(member, engine, known), ", "));
      } else {
        children.push_back(&member);
      }
    } else if (member.is_object()) {
      children.push_back(&member);
    }
  }
  if (!parts.empty()) lines.push_back(indented(depth, parts));
  for (const nlohmann::json* child : children) {
    reduce_json_plan_node(*child, parts.empty() ? depth : depth + 1, engine, known, lines);
  }
}

std::vector<std::string> reduce_statement_list(const nlohmann::json& items, Engine engine, const KnownNames& known) {
  std::vector<std::string> reduced;
  if (!items.is_array()) return reduced;
  for (const nlohmann::json& item : items) {
    if (item.is_string()) reduced.push_back(reduced_or_withheld(item.get<std::string>(), engine, known));
  }
  return reduced;
}

std::optional<std::string> reduce_plan_text_line(std::string_view line, Engine engine, const KnownNames& known) {
  if (is_blank(line)) return std::nullopt;
  if (re2::RE2::FullMatch(line, plan_patterns().summary_line)) return std::string(trim_unicode_white_space_end(line));
  const std::string indent = leading_dash_run(line);
  std::vector<std::string> groups;
  // Cost groups are lifted out before the reduction, which would otherwise turn their numbers into
  // placeholders, and are put back at the end of the line. The space left in their place keeps
  // neighbouring words apart.
  const std::string rest =
      replace_matches(line.substr(indent.size()), plan_patterns().cost_group, [&](const auto& match) {
        groups.emplace_back(match[0]);
        return std::string(" ");
      });
  std::string kept = indent + reduced_or_withheld(trim_unicode_white_space(rest), engine, known);
  if (!groups.empty()) kept += "  " + join_texts(groups, " ");
  return kept;
}

std::string reduce_plan_text(std::string_view plan, Engine engine, const KnownNames& known) {
  const std::string_view start = trim_unicode_white_space_start(plan);
  std::vector<std::string> lines;
  if (!start.empty() && (start.front() == '{' || start.front() == '[')) {
    // Parsing without exceptions marks bad input as discarded; a text that merely starts with a
    // bracket then goes through the line-by-line route below.
    const nlohmann::json parsed = nlohmann::json::parse(plan, nullptr, false);
    if (!parsed.is_discarded()) {
      reduce_json_plan_node(parsed, 0, engine, known, lines);
      return join_texts(lines, "\n");
    }
  } else if (!start.empty() && start.front() == '<') {
    reduce_xml_plan(plan, known, lines);
    return join_texts(lines, "\n");
  }
  std::size_t offset = 0;
  // With <=, a plan that ends in a newline yields one last empty line, which is dropped as blank.
  // After the last line, offset becomes size + 1 and ends the loop.
  while (offset <= plan.size()) {
    std::size_t end = plan.find('\n', offset);
    if (end == std::string_view::npos) end = plan.size();
    std::string_view line = plan.substr(offset, end - offset);
    // The summary pattern doesn't admit a carriage return, so leaving it on would send a timing
    // line to the reducer.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto kept = reduce_plan_text_line(line, engine, known)) lines.push_back(*kept);
    offset = end + 1;
  }
  return join_texts(lines, "\n");
}

nlohmann::json allow_session_row(const nlohmann::json& row, Engine engine, const KnownNames& known) {
  nlohmann::json kept = nlohmann::json::object();
  if (!row.is_object()) return kept;
  for (const char* field : {"id", "user", "state", "wait", "application"}) {
    const auto found = row.find(field);
    if (found == row.end() || !found->is_string()) continue;
    // A string that can't be shown becomes the placeholder, so the reader sees that the field had
    // a value; a missing or non-string field is left out.
    kept[field] = masked_label(*found).value_or(std::string(kMasked));
  }
  for (const char* field : {"durationSecs", "xactAgeSecs"}) {
    const auto found = row.find(field);
    if (found == row.end()) continue;
    // This test must come first, because is_number_integer() is also true for unsigned values.
    // Both durations are kept as whole numbers that fit a signed 64-bit integer; 2.5 is dropped.
    if (found->is_number_unsigned()) {
      if (found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) kept[field] = *found;
    } else if (found->is_number_integer()) {
      kept[field] = *found;
    } else if (found->is_number_float()) {
      const double number = found->get<double>();
      if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= -9.2e18 && number <= 9.2e18) {
        kept[field] = static_cast<std::int64_t>(number);
      }
    }
  }
  if (const auto blocked = row.find("blockedBy"); blocked != row.end() && blocked->is_array()) {
    nlohmann::json ids = nlohmann::json::array();
    for (const nlohmann::json& item : *blocked) {
      // Non-strings and ids with other characters are skipped one by one, so ["88", "9 9", 88]
      // becomes ["88"]. The key stays even if the list ends up empty.
      if (item.is_string() && is_ascii_alnum_text(item.get<std::string>())) ids.push_back(item);
    }
    kept["blockedBy"] = std::move(ids);
  }
  if (const auto query = row.find("query"); query != row.end() && query->is_string()) {
    kept["query"] = reduced_or_withheld(query->get<std::string>(), engine, known);
  }
  return kept;
}

nlohmann::json allow_top_query_row(const nlohmann::json& row, Engine engine, const KnownNames& known) {
  nlohmann::json kept = nlohmann::json::object();
  if (!row.is_object()) return kept;
  for (const char* field : {"calls", "totalMs", "meanMs", "rows"}) {
    const auto found = row.find(field);
    if (found != row.end() && found->is_number()) kept[field] = *found;
  }
  if (const auto user = row.find("user"); user != row.end()) {
    // No placeholder here: a user that can't be shown leaves no key.
    if (auto label = masked_label(*user)) kept["user"] = *label;
  }
  if (const auto query = row.find("query"); query != row.end() && query->is_string()) {
    kept["query"] = reduced_or_withheld(query->get<std::string>(), engine, known);
  }
  return kept;
}

// The name and the value are judged separately, after trimming. An unusual name is replaced by "(a
// setting)"; the value shows only if the caller permits it, the lowered name is listed and the
// value is short and plain. An empty value counts as plain and gives "work_mem = ".
std::string setting_line(std::string_view name, std::string_view value, bool value_shareable) {
  const std::string_view trimmed_name = trim_unicode_white_space(name);
  // A blank name says nothing, like one that can't be shown.
  const bool plain_name = !trimmed_name.empty() && trimmed_name.size() <= kMaxSettingNameBytes &&
                          std::ranges::all_of(trimmed_name, [](char byte) {
                            return is_ascii_letter(byte) || is_ascii_digit(byte) ||
                                   std::string_view(" %()-._").find(byte) != std::string_view::npos;
                          });
  const std::string shown = plain_name ? std::string(trimmed_name) : std::string("(a setting)");
  const std::string_view trimmed_value = trim_unicode_white_space(value);
  const bool plain_value =
      trimmed_value.size() <= kMaxSettingValueBytes && std::ranges::all_of(trimmed_value, [](char byte) {
        return is_ascii_letter(byte) || is_ascii_digit(byte) ||
               std::string_view(" %()+-.:_").find(byte) != std::string_view::npos;
      });
  if (value_shareable && performance_settings().contains(unicode_lower(trimmed_name)) && plain_value) {
    return shown + " = " + std::string(trimmed_value);
  }
  return shown + " (value not shared)";
}

}  // namespace pelmar
