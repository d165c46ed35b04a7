/*
 * Turns two definitions of a PostgreSQL enum or domain into ALTER statements by parsing both texts
 * and comparing the parts. The entry point tries both sides as enums, then both as domains; a
 * parser answers none for text it can't read, which moves the decision on to the next case. Enums
 * yield only up statements, while domains get their down statements from the same step builder
 * with the two sides swapped. An outer empty result means there is nothing to say about this kind
 * of type, whereas an error carries a reason for the user.
 */
#include "diff/type_changes.hpp"

#include <algorithm>
#include <utility>

#include "records/table_identity.hpp"
#include "sql_text/quoting.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

constexpr std::string_view kEnumOpening = " AS ENUM (";
constexpr std::string_view kDomainOpening = "CREATE DOMAIN ";
constexpr std::string_view kConstraintLine = "\n  CONSTRAINT ";
constexpr std::string_view kNotNull = " NOT NULL";
constexpr std::string_view kDefault = " DEFAULT ";

// The labels of "CREATE TYPE t AS ENUM ('a', 'b');", or none for anything else.
std::optional<std::vector<std::string>> enum_labels(std::string_view definition) {
  if (!definition.starts_with("CREATE TYPE ")) return std::nullopt;
  std::size_t at = definition.find(kEnumOpening);
  if (at == std::string_view::npos) return std::nullopt;
  at += kEnumOpening.size();
  std::vector<std::string> labels;
  while (true) {
    // Skips separators loosely: blanks and commas in any number, so an empty list reaches the
    // closing parenthesis and gives zero labels rather than none.
    while (at < definition.size() &&
           (is_unicode_white_space(static_cast<unsigned char>(definition[at])) || definition[at] == ','))
      ++at;
    if (at >= definition.size()) return std::nullopt;
    if (definition[at] == ')') break;
    if (definition[at] != '\'') return std::nullopt;
    std::optional<QuotedRun> label = read_quoted(definition, at, '\'');
    if (!label) return std::nullopt;
    labels.push_back(std::move(label->text));
    // Continues behind the closing quote, so a comma or parenthesis inside a label is never taken
    // for a separator or the end of the list.
    at = label->end;
  }
  return labels;
}

struct DomainParts {
  std::string base;
  std::optional<std::string> default_value;
  bool not_null = false;
  std::vector<std::pair<std::string, std::string>> constraints;  // quoted name, definition
};

// "CREATE DOMAIN d AS base[ DEFAULT x][ NOT NULL]" with one
// "\n  CONSTRAINT name definition" line per constraint and a final ";".
std::optional<DomainParts> domain_parts(std::string_view definition) {
  if (!definition.starts_with(kDomainOpening) || !definition.ends_with(";")) return std::nullopt;
  definition.remove_suffix(1);
  // The head has to end before the first constraint, because NOT NULL is recognised only as its
  // suffix. Without constraints the position is npos and the head is the whole text.
  const std::size_t first_constraint = definition.find(kConstraintLine);
  std::string_view head = definition.substr(0, first_constraint);
  DomainParts parts;
  // Removed before the default is cut out, as the default runs to the end of the head: "integer
  // DEFAULT 5 NOT NULL" gives base "integer", default "5" and not_null true.
  if (head.ends_with(kNotNull)) {
    parts.not_null = true;
    head.remove_suffix(kNotNull.size());
  }
  const std::size_t as = head.find(" AS ");
  if (as == std::string_view::npos) return std::nullopt;
  std::string_view base = head.substr(as + 4);
  if (const std::size_t fallback = base.find(kDefault); fallback != std::string_view::npos) {
    parts.default_value = std::string(base.substr(fallback + kDefault.size()));
    base = base.substr(0, fallback);
  }
  parts.base = std::string(base);
  std::string_view rest =
      first_constraint == std::string_view::npos ? std::string_view() : definition.substr(first_constraint);
  while (rest.starts_with(kConstraintLine)) {
    rest.remove_prefix(kConstraintLine.size());
    const std::size_t next = rest.find(kConstraintLine);
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    std::size_t name_end = 0;
    // A quoted name may contain spaces, so its end comes from the closing quote and not from the
    // first space. The quotes stay in the stored name, which goes into ALTER DOMAIN as it is.
    if (line.starts_with("\"")) {
      std::optional<QuotedRun> quoted = read_quoted(line, 0, '"');
      if (!quoted) return std::nullopt;
      name_end = quoted->end;
    } else {
      name_end = line.find(' ');
    }
    // The npos and length tests must precede the indexing; a name with no definition after it
    // makes the whole domain unreadable.
    if (name_end == std::string_view::npos || name_end >= line.size() || line[name_end] != ' ') return std::nullopt;
    parts.constraints.emplace_back(std::string(line.substr(0, name_end)), std::string(line.substr(name_end + 1)));
  }
  if (!rest.empty()) return std::nullopt;
  return parts;
}

// The TableInfo is only a carrier for schema and name, so that types are qualified and quoted by
// the same helper as tables.
std::string type_name(const ObjectSnap& object) {
  return qualify_name(TableInfo{object.object.schema, object.object.name, TableKind::table}, &quote_ident_double);
}

// ADD VALUE for every label the target lacks, placed by its neighbour; the
// reason when a label was removed or moved, which ALTER TYPE can't do.
Expected<TypeChange, std::string> enum_change(const std::string& name, const std::vector<std::string>& wanted,
                                              const std::vector<std::string>& current) {
  // Checks that the current labels occur in the wanted list in the same order. Current (a, c)
  // against wanted (a, b, c) matches 2 of 2 and passes; against (c, a) only "a" matches, 1 of 2,
  // and the change is refused.
  std::size_t matched = 0;
  for (const std::string& label : wanted) {
    if (matched < current.size() && label == current[matched]) ++matched;
  }
  if (matched != current.size())
    return Unexpected<std::string>(
        "enum values were removed or reordered — PostgreSQL can only add values: change the type by hand");
  TypeChange change;
  std::vector<std::string> placed = current;
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    const std::string& label = wanted[index];
    if (std::ranges::find(placed, label) != placed.end()) continue;
    std::string statement = "ALTER TYPE " + name + " ADD VALUE " + standard_string_literal(label);
    // The left neighbour exists by the time the statement runs, being either a current label or
    // one added in an earlier round. From (a, c) to (a, b, c, d) this gives 'b' AFTER 'a', then
    // 'd' AFTER 'c'. A new first label has no left neighbour and goes before the current first
    // one.
    if (index > 0)
      statement += " AFTER " + standard_string_literal(wanted[index - 1]);
    else if (!current.empty())
      statement += " BEFORE " + standard_string_literal(current.front());
    change.up.push_back(statement);
    placed.push_back(label);
  }
  change.no_down = "PostgreSQL can't remove a value from an enum";
  return change;
}

// Name and definition are compared as a pair, so a changed definition is a drop plus an add under
// the same name. All drops come first, since the add would otherwise collide with the old
// constraint.
void constraint_changes(const std::string& name, const DomainParts& from, const DomainParts& to,
                        std::vector<std::string>& out) {
  for (const auto& [constraint, definition] : from.constraints) {
    if (std::ranges::find(to.constraints, std::pair{constraint, definition}) == to.constraints.end())
      out.push_back("ALTER DOMAIN " + name + " DROP CONSTRAINT " + constraint);
  }
  for (const auto& [constraint, definition] : to.constraints) {
    if (std::ranges::find(from.constraints, std::pair{constraint, definition}) == from.constraints.end())
      out.push_back("ALTER DOMAIN " + name + " ADD CONSTRAINT " + constraint + " " + definition);
  }
}

// The statements that turn domain `from` into `to`.
std::vector<std::string> domain_steps(const std::string& name, const DomainParts& from, const DomainParts& to) {
  std::vector<std::string> steps;
  constraint_changes(name, from, to, steps);
  if (from.default_value != to.default_value) {
    steps.push_back("ALTER DOMAIN " + name +
                    (to.default_value ? " SET DEFAULT " + *to.default_value : std::string(" DROP DEFAULT")));
  }
  if (from.not_null != to.not_null)
    steps.push_back("ALTER DOMAIN " + name + (to.not_null ? " SET NOT NULL" : " DROP NOT NULL"));
  return steps;
}

}  // namespace

// The name comes from the current object and serves both directions.
std::optional<Expected<TypeChange, std::string>> pg_type_change(const ObjectSnap& wanted, const ObjectSnap& current) {
  if (!wanted.definition || !current.definition) return std::nullopt;
  const std::string name = type_name(current);
  const auto wanted_labels = enum_labels(*wanted.definition);
  const auto current_labels = enum_labels(*current.definition);
  if (wanted_labels && current_labels) return enum_change(name, *wanted_labels, *current_labels);
  const auto wanted_domain = domain_parts(*wanted.definition);
  const auto current_domain = domain_parts(*current.definition);
  if (wanted_domain && current_domain) {
    if (wanted_domain->base != current_domain->base)
      return Unexpected<std::string>("the domain's base type changed — ALTER DOMAIN can't change it: do it by hand");
    return TypeChange{domain_steps(name, *current_domain, *wanted_domain),
                      domain_steps(name, *wanted_domain, *current_domain), std::nullopt};
  }
  // One side recognisable as an enum or domain is enough to report a reason, for example when an
  // enum became a domain. Other kinds of type fall through to the empty result.
  const bool enum_or_domain = wanted_labels || current_labels || wanted.definition->starts_with(kDomainOpening) ||
                              current.definition->starts_with(kDomainOpening);
  if (enum_or_domain)
    return Unexpected<std::string>("its definition couldn't be read as an enum or a domain on both sides");
  return std::nullopt;
}

}  // namespace pelmar
