/*
 * Cleans and stores the domains of one connection. check_domain turns a submitted domain into the
 * form that may be stored; upsert_domain doesn't call it, so a caller has to run it first. Saving
 * and deleting both rewrite the whole list: take the lock, load, change the copy in memory, write
 * it back. An error returned before the write leaves the stored list as it was. A table belongs to
 * one domain at a time, and the domain saved last gets it.
 */
#include "datamap_cmd/domains.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "datamap/ids.hpp"
#include "datamap/map_store.hpp"
#include "datamap_cmd/map_frame.hpp"
#include "helpers/uuid.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

constexpr std::size_t kShownEntryChars = 80;

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  const std::u32string scalars = utf8_scalars(text);
  // A decoded U+FFFD that the bytes do not spell out marks bytes that are not UTF-8.
  if (scalars.find(U'\uFFFD') != std::u32string::npos && text.find("\xEF\xBF\xBD") == std::string::npos)
    return std::nullopt;
  return text;
}

// Text for an error message: the plain name when the entry parses as a node id, else its first 80
// characters, so that a long bad entry can't swamp the message.
std::string entry_label(std::string_view entry) {
  if (auto parsed = parse_node_id(entry)) return parsed->name;
  return std::string(first_chars(entry, kShownEntryChars));
}

// Only A to Z fold; the byte lengths must match.
bool same_domain_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equals_ignoring_ascii_case(a, b);
}

// The ids the front end sends for a domain not saved yet: none, or a suggestion's.
bool is_new_domain_id(std::string_view id) {
  constexpr std::string_view kSuggested = "suggested-";
  if (id.empty()) return true;
  if (!id.starts_with(kSuggested) || id.size() == kSuggested.size()) return false;
  // "suggested-12" counts as new; "suggested-" and "suggested-1a" don't, and upsert_domain then
  // treats them as ids of deleted domains.
  return std::ranges::all_of(id.substr(kSuggested.size()), is_ascii_digit);
}

}  // namespace

std::string user_name_from(const std::optional<std::string>& user, const std::optional<std::string>& username) {
  // USER wins as soon as it is present, even if blank: "  " with USERNAME "ann" gives "you", not
  // "ann".
  const std::optional<std::string>& chosen = user ? user : username;
  if (!chosen) return "you";
  std::string name = trimmed_and_cut(*chosen, kMaxDomainPersonChars);
  return name.empty() ? "you" : name;
}

std::string current_user_name() { return user_name_from(environment_text("USER"), environment_text("USERNAME")); }

Result<std::optional<std::string>> clip_domain_field(const std::optional<std::string>& value, std::size_t limit) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = trim_unicode_white_space(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  // Measured after trimming and in characters, not bytes. Too long a value is refused, not cut, so
  // no text is lost unnoticed.
  if (count_chars(trimmed) > limit)
    return fail(AppError::query("a field holds at most " + std::to_string(limit) + " characters"));
  return std::optional<std::string>(std::string(trimmed));
}

Result<Domain> check_domain(Domain domain, const std::vector<MapNode>& nodes) {
  domain.name = std::string(trim_unicode_white_space(domain.name));
  if (domain.name.empty()) return fail(AppError::query("a domain needs a name"));
  if (count_chars(domain.name) > kMaxDomainNameChars)
    return fail(AppError::query("a domain name holds at most 120 characters"));
  // Counts the entries as sent, before repeats are dropped below.
  if (domain.tables.size() > kMaxDomainTables) return fail(AppError::query("too many tables in one domain"));
  // The views point into `nodes`, which outlives this set.
  std::unordered_set<std::string_view> tables;
  for (const MapNode& node : nodes) {
    if (is_table_like(node.kind)) tables.insert(node.id);
  }
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (std::string& entry : domain.tables) {
    if (!tables.contains(entry)) return fail(AppError::query(entry_label(entry) + " isn't a table of this database"));
    // insert copies the entry before it is moved away. The first of equal entries stays in its
    // place: a, b, a becomes a, b.
    if (seen.insert(entry).second) kept.push_back(std::move(entry));
  }
  domain.tables = std::move(kept);
  // The pairs hold pointers into `domain`, so the clipped value is written back to the field
  // itself.
  for (auto [field, limit] :
       {std::pair{&domain.owner, kMaxDomainPersonChars}, std::pair{&domain.contact, kMaxDomainPersonChars},
        std::pair{&domain.description, kMaxDomainDescriptionChars}}) {
    auto clipped = clip_domain_field(*field, limit);
    if (!clipped) return fail(std::move(clipped).error());
    *field = std::move(*clipped);
  }
  return domain;
}

// The two vectors must be distinct: `taken` holds views into `others`, and erasing moves the
// strings of `tables`.
void release_tables(std::vector<std::string>& tables, const std::vector<std::string>& others) {
  const std::unordered_set<std::string_view> taken(others.begin(), others.end());
  std::erase_if(tables, [&](const std::string& table) { return taken.contains(table); });
}

Result<Domain> upsert_domain(const MapStore& store, std::string_view connection_id, Domain domain,
                             const std::string& user) {
  // Stays in scope until the return, so that load and save happen under one lock and no other
  // holder's edit falls between them.
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto domains = load_domains(store, connection_id);
  if (!domains) return fail(std::move(domains).error());
  auto stored = std::ranges::find(*domains, domain.id, &Domain::id);
  if (stored != domains->end()) {
    // Who accepted the domain, and when, is taken from the stored copy; what the caller put in
    // these fields is overwritten.
    domain.accepted_at = stored->accepted_at;
    domain.accepted_by = stored->accepted_by;
    *stored = domain;
  } else if (!is_new_domain_id(domain.id)) {
    // Deleted in another window since this one read it: saving it under a
    // new id would bring it back.
    return fail(AppError::query("This domain was deleted."));
  } else {
    // Checked for additions alone, so a full list can still be edited.
    if (domains->size() >= kMaxDomains) return fail(AppError::query("too many domains on this connection"));
    auto id = new_uuid_v4();
    if (!id) return fail(std::move(id).error());
    // Set before the push, since the loop below recognises the domain by its id and the caller
    // gets the id back.
    domain.id = std::move(*id);
    domain.accepted_at = utc_now_rfc3339();
    domain.accepted_by = user;
    domains->push_back(domain);
  }
  for (Domain& other : *domains) {
    // Without this skip the domain would lose its own tables and clash with its own name.
    if (other.id == domain.id) continue;
    release_tables(other.tables, domain.tables);
    if (same_domain_name(other.name, domain.name))
      return fail(AppError::query("there is already a domain named " + domain.name));
  }
  auto saved = save_domains(store, connection_id, *domains);
  if (!saved) return fail(std::move(saved).error());
  return domain;
}

Result<void> delete_domain(const MapStore& store, std::string_view connection_id, std::string_view domain_id) {
  auto held = lock_map_store(store, connection_id);
  if (!held) return fail(std::move(held).error());
  auto domains = load_domains(store, connection_id);
  if (!domains) return fail(std::move(domains).error());
  // An id that isn't in the list is no error: the list is saved unchanged.
  std::erase_if(*domains, [&](const Domain& domain) { return domain.id == domain_id; });
  return save_domains(store, connection_id, *domains);
}

}  // namespace pelmar
