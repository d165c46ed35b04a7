// Why a principal holds a privilege: the membership closure of a principal
// and the reason text for one privilege on one table, worked out from a
// grant catalog in memory. Pure functions; nothing reaches the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct GrantCatalog;

struct GrantReason {
  std::string via;
  bool grantable = false;
  bool denied = false;
  bool operator==(const GrantReason&) const = default;
};

// A role the principal reaches, and the roles passed through to reach it,
// ending with the role itself.
struct ClosureEntry {
  std::string role;
  std::vector<std::string> path;
  bool operator==(const ClosureEntry&) const = default;
};

// The principal itself (empty path) first, then its roles breadth first, so
// a role reached two ways keeps the shorter path and cycles end; the
// catalog's everyone-role last when not met before.
std::vector<ClosureEntry> membership_closure(const GrantCatalog& catalog, std::string_view name);

// Superuser, owner, built-in role, DENY or grant, for privilege X of
// principal P on table T of schema S (absent counts as empty). None when
// nothing explains it.
std::optional<GrantReason> derive_grant_reason(const GrantCatalog& catalog, std::string_view principal,
                                               std::string_view privilege, const std::optional<std::string>& schema,
                                               std::string_view table);

// "text, via a → b" (the text alone for an empty path).
std::string append_via_chain(std::string_view text, const std::vector<std::string>& path);

// MySQL name patterns: _ one character, % any run, backslash escapes; the
// text is compared in Unicode lower case.
bool like_match(std::string_view pattern, std::string_view text);

}  // namespace pelmar
