// Domains: named groups of a connection's tables kept in its domains.json,
// apart from the map itself. The check of a domain against the map before
// it is saved, the save and delete under the map store's lock, and who
// accepted it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.hpp"
#include "records/data_map.hpp"

namespace pelmar {

struct MapStore;

inline constexpr std::size_t kMaxDomains = 500;
inline constexpr std::size_t kMaxDomainTables = 5000;
inline constexpr std::size_t kMaxDomainNameChars = 120;
inline constexpr std::size_t kMaxDomainPersonChars = 120;
inline constexpr std::size_t kMaxDomainDescriptionChars = 2000;

// $USER, else $USERNAME when USER is unset or not UTF-8; trimmed, at most
// 120 characters; "you" when that leaves nothing.
std::string current_user_name();
std::string user_name_from(const std::optional<std::string>& user, const std::optional<std::string>& username);

// Absent stays absent; trimmed; empty becomes absent; longer than `limit`
// characters fails.
Result<std::optional<std::string>> clip_domain_field(const std::optional<std::string>& value, std::size_t limit);

Result<Domain> check_domain(Domain domain, const std::vector<MapNode>& nodes);
Result<Domain> upsert_domain(const MapStore& store, std::string_view connection_id, Domain domain,
                             const std::string& user);
Result<void> delete_domain(const MapStore& store, std::string_view connection_id, std::string_view domain_id);

void release_tables(std::vector<std::string>& tables, const std::vector<std::string>& others);

}  // namespace pelmar
