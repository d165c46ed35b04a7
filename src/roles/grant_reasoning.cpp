/*
 * Works out why a principal holds a privilege on a table, from a catalog already in memory.
 * membership_closure lists the principal and the roles it reaches; derive_grant_reason goes
 * through that list in order and weighs ownership, superuser status, built-in privileges and
 * recorded grants for each entry. An early reason does not end the search, because a matching DENY
 * on a later entry still wins, unless the principal itself is a superuser. covering_scope decides
 * whether a grant's object reaches the table, with like_match for name patterns, and
 * append_via_chain adds the roles passed through.
 */
#include "roles/grant_reasoning.hpp"

#include <deque>
#include <set>
#include <type_traits>
#include <variant>

#include "roles/grant_catalog.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

bool matches(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

const Principal* find_principal(const GrantCatalog& catalog, std::string_view name) {
  for (const Principal& principal : catalog.principals) {
    if (matches(principal.name, name)) return &principal;
  }
  return nullptr;
}

// A grant of one of these words counts for whatever privilege is asked about.
bool is_wide_privilege(std::string_view privilege) {
  return privilege == "ALL PRIVILEGES" || privilege == "CONTROL" || privilege == "ALL";
}

bool implies(const std::vector<std::string>& privileges, std::string_view privilege) {
  for (const std::string& word : privileges) {
    if (word == privilege || word == "ALL") return true;
  }
  return false;
}

// A schema missing on either side fits, so a grant stored without one covers the table in any
// schema.
bool schema_fits(const std::optional<std::string>& grant_schema, std::string_view asked_schema) {
  return !grant_schema || asked_schema.empty() || matches(*grant_schema, asked_schema);
}

// The scope text of a grant whose object covers the asked table, or none.
std::optional<std::string> covering_scope(const GrantCatalog& catalog, const GrantObject& object,
                                          std::string_view schema, std::string_view table) {
  return std::visit(
      [&](const auto& target) -> std::optional<std::string> {
        using Target = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<Target, grant_object::Global>) {
          return "on all databases";
        } else if constexpr (std::is_same_v<Target, grant_object::Database>) {
          const auto& database = catalog.database;
          // When the catalog names no database, each database grant counts. Otherwise equality is
          // tried before the pattern: db\_% covers db_1, since the escaped underscore is literal
          // and % takes the 1.
          if (database && !matches(target.name, *database) && !like_match(target.name, *database)) return std::nullopt;
          return "on database " + target.name;
        } else if constexpr (std::is_same_v<Target, grant_object::Schema>) {
          const bool pattern = target.name.find_first_of("%_") != std::string::npos;
          // Without % or _ in the name only equality counts. Unlike in schema_fits, an empty asked
          // schema is not accepted for a grant on a plainly named schema.
          if (!matches(target.name, schema) && !(pattern && like_match(target.name, schema))) return std::nullopt;
          return "on schema " + target.name;
        } else if constexpr (std::is_same_v<Target, grant_object::Table>) {
          if (!schema_fits(target.schema, schema) || !matches(target.name, table)) return std::nullopt;
          return std::string("on the table");
        } else {
          if (!schema_fits(target.schema, schema) || !matches(target.table, table)) return std::nullopt;
          return "on column " + target.column + " only";
        }
      },
      object);
}

// Folds one pattern character with the same unicode_lower that like_match applies to the text, so
// both sides compare alike.
char32_t lower_scalar(char32_t scalar) {
  std::string one;
  append_utf8(one, scalar);
  const std::u32string lowered = utf8_scalars(unicode_lower(one));
  return lowered.empty() ? scalar : lowered.front();
}

}  // namespace

std::vector<ClosureEntry> membership_closure(const GrantCatalog& catalog, std::string_view name) {
  std::vector<ClosureEntry> closure{{std::string(name), {}}};
  // Lower-case keys make two spellings of a role count as one. A role is marked when queued, not
  // when expanded, so it keeps its first and shortest path: if deep lists clerks and staff, the
  // staff found later under clerks is skipped.
  std::set<std::string> visited{unicode_lower(name)};
  std::deque<ClosureEntry> queue{closure.front()};
  while (!queue.empty()) {
    const ClosureEntry entry = std::move(queue.front());
    queue.pop_front();
    const Principal* principal = find_principal(catalog, entry.role);
    // A role missing from the principals stays in the closure but contributes no further roles.
    if (principal == nullptr) continue;
    for (const std::string& role : principal->member_of) {
      if (!visited.insert(unicode_lower(role)).second) continue;
      ClosureEntry reached{role, entry.path};
      reached.path.push_back(role);
      closure.push_back(reached);
      queue.push_back(std::move(reached));
    }
  }
  if (catalog.public_role && !visited.contains(unicode_lower(*catalog.public_role))) {
    closure.push_back({*catalog.public_role, {*catalog.public_role}});
  }
  return closure;
}

std::optional<GrantReason> derive_grant_reason(const GrantCatalog& catalog, std::string_view principal,
                                               std::string_view privilege, const std::optional<std::string>& schema,
                                               std::string_view table) {
  // Tested before the loop, so a DENY recorded for a superuser is not reached.
  if (const Principal* found = find_principal(catalog, principal); found != nullptr && found->superuser) {
    return GrantReason{"superuser", false, false};
  }
  const std::string asked_schema = schema.value_or("");
  // The owners keys have to be lower case for this to hit; an absent schema is looked up as the
  // empty string.
  const auto owner = catalog.owners.find({unicode_lower(asked_schema), unicode_lower(table)});

  std::optional<std::string> reason;
  bool grantable = false;
  for (const ClosureEntry& entry : membership_closure(catalog, principal)) {
    const std::string& role = entry.role;
    if (!reason && owner != catalog.owners.end() && matches(owner->second, role)) {
      reason = append_via_chain("owner", entry.path);
      grantable = true;
    }
    if (const Principal* found = find_principal(catalog, role); !reason && found != nullptr && found->superuser) {
      reason = append_via_chain("superuser", entry.path);
      grantable = false;
    }
    if (auto implied = catalog.implied_privileges.find(unicode_lower(role));
        !reason && implied != catalog.implied_privileges.end() && implies(implied->second, privilege)) {
      reason = append_via_chain("member of " + role, entry.path);
      grantable = false;
    }
    for (const Grant& grant : catalog.grants) {
      if (!matches(grant.principal, role)) continue;
      if (grant.privilege != privilege && !is_wide_privilege(grant.privilege)) continue;
      const auto scope = covering_scope(catalog, grant.object, asked_schema, table);
      if (!scope) continue;
      // Returning here discards a reason already found, be it ownership or a grant to an earlier
      // entry. The loop must therefore go on after a reason is set.
      if (grant.denied) {
        return GrantReason{append_via_chain("DENY " + grant.privilege + " " + *scope, entry.path), false, true};
      }
      // A direct grant explains better than one through a role.
      const bool direct_beats_role = entry.path.empty() && reason && reason->find("via") != std::string::npos;
      if (reason && !direct_beats_role) continue;
      const bool to_everyone = catalog.public_role && matches(role, *catalog.public_role);
      const std::string word = to_everyone ? "granted to PUBLIC" : "granted";
      // A CONTROL grant carries the suffix when SELECT is asked about, but not when CONTROL is.
      const std::string suffix = grant.privilege == privilege ? "" : " (as part of a wider grant)";
      reason = append_via_chain(word + " " + *scope + suffix, entry.path);
      grantable = grant.grantable;
    }
  }
  if (!reason) return std::nullopt;
  return GrantReason{std::move(*reason), grantable, false};
}

std::string append_via_chain(std::string_view text, const std::vector<std::string>& path) {
  std::string out(text);
  if (path.empty()) return out;
  out += ", via ";
  for (std::size_t index = 0; index < path.size(); ++index) {
    if (index > 0) out += " \u2192 ";
    out += path[index];
  }
  return out;
}

bool like_match(std::string_view pattern_text, std::string_view text_in) {
  const std::u32string pattern = utf8_scalars(pattern_text);
  const std::u32string text = utf8_scalars(unicode_lower(text_in));
  const std::size_t columns = text.size() + 1;
  // Memo of (pattern position, text position): 0 unknown, 1 no, 2 yes. The
  // answers are those of plain backtracking, without its worst case.
  std::vector<char> memo((pattern.size() + 1) * columns, 0);
  auto match_from = [&](auto& self, std::size_t at, std::size_t position) -> bool {
    // The reference survives the recursion because memo is not resized after it is created.
    char& known = memo[at * columns + position];
    if (known != 0) return known == 2;
    bool result = false;
    if (at == pattern.size()) {
      result = position == text.size();
    } else if (pattern[at] == U'%') {
      // Tries the longest run first, down to an empty one. The decrement inside the test lets the
      // unsigned index go from text.size() to position, zero included, without wrapping inside the
      // body.
      for (std::size_t start = text.size() + 1; start-- > position && !result;) result = self(self, at + 1, start);
    } else if (pattern[at] == U'_') {
      result = position < text.size() && self(self, at + 1, position + 1);
    } else {
      // A backslash makes the next character literal and uses up two places; at the very end of
      // the pattern it stands for itself.
      const bool escaped = pattern[at] == U'\\' && at + 1 < pattern.size();
      const char32_t wanted = lower_scalar(escaped ? pattern[at + 1] : pattern[at]);
      result = position < text.size() && text[position] == wanted && self(self, at + (escaped ? 2 : 1), position + 1);
    }
    known = result ? 2 : 1;
    return result;
  };
  return match_from(match_from, 0, 0);
}

}  // namespace pelmar
