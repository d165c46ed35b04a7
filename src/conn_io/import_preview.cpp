/*
 * Turns the text of a connections file into proposals for new profiles, and in a separate step
 * writes the ones that were kept. The preview either refuses the text as a whole or walks its
 * entries; propose fills a new config with checked values only, and notes what was reset and which
 * files must be picked again. An ImportContext is passed from entry to entry, so an id given to
 * one entry is taken for the next. The apply step loads the saved list again and repeats the id
 * and flag checks against it.
 */
#include "conn_io/import_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "conn_io/connection_store.hpp"
#include "conn_io/export_file.hpp"
#include "conn_io/text_rules.hpp"
#include "records/record_io.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotAnExport = "That file isn't a Pelmar connections export.";
// These limits count characters and not bytes, so a host of 255 ASCII letters and one two-byte
// letter still fits into 256.
constexpr std::size_t kMaxNameChars = 128;
constexpr std::size_t kMaxHostChars = 256;
constexpr std::size_t kMaxUserChars = 128;
constexpr std::size_t kMaxDatabaseChars = 256;
constexpr std::uint64_t kSafeStatementTimeoutMs = 60000;
constexpr std::uint64_t kSafeLockTimeoutMs = 5000;
constexpr std::uint16_t kDefaultSshPort = 22;

// Reset and re-pick notes, each kept in its table's order by the position.
enum class Reset : std::size_t { mcp, assistant, trust, tls, session, production, read_only };
// Looked up by the enumerator's number, so this table and Reset must keep the same order and
// length. A new reset needs a text at the same position, and the 7 here and in the Notes types has
// to grow with it.
constexpr std::array<std::string_view, 7> kResetTexts{
    "AI agents (MCP) access set to Off",
    "assistant settings reset to the defaults",
    "Trust server certificate turned off",
    "TLS set to Verify full — loosen it in the connection's TLS settings if the server has no certificate",
    "session limits set to the safe values (lock wait 5 s, statements 60 s where supported)",
    "kept Production (a saved connection with this id is production)",
    "kept Read-only (a saved connection with this id is read-only)",
};
enum class Repick : std::size_t { sqlite_file, context_file, ca, client_cert, client_key, ssh_key, ssh_alias };
// Tied to Repick by position in the same way: swapping two texts here would ask the user for the
// wrong file.
constexpr std::array<std::string_view, 7> kRepickTexts{
    "SQLite database file", "assistant context file",   "TLS CA file", "TLS client certificate", "TLS client key",
    "SSH key file",         "~/.ssh/config host alias",
};

// A set of notes with one flag for each kind. Adding a kind twice still gives one text, and the
// texts follow the table and not the order of the add calls: propose_tls adds tls before trust,
// yet the trust text comes out first.
template <class Kind, std::size_t N>
class Notes {
 public:
  void add(Kind kind) { present_[static_cast<std::size_t>(kind)] = true; }
  std::vector<std::string> texts(const std::array<std::string_view, N>& table) const {
    std::vector<std::string> out;
    for (std::size_t index = 0; index < N; ++index) {
      if (present_[index]) out.emplace_back(table[index]);
    }
    return out;
  }

 private:
  std::array<bool, N> present_{};
};

// Members of the entry: a missing member, or one of another JSON type than
// the one asked for, counts as absent.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  // The pointer leads into the caller's object, so it may be used only while that object lives and
  // is not changed.
  return found == object.end() ? nullptr : &*found;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-blank string member, trimmed and cut.
std::optional<std::string> text_member(const Json& object, std::string_view key, std::size_t max_chars) {
  auto value = string_member(object, key);
  if (!value || is_blank(*value)) return std::nullopt;
  return trimmed_and_cut(*value, max_chars);
}

bool has_text(const Json& object, std::string_view key) {
  auto value = string_member(object, key);
  return value && !is_blank(*value);
}

bool is_true(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A JSON integer from `low` to `high`; fractions never count as whole numbers.
std::optional<std::uint64_t> whole_number(const Json& object, std::string_view key, std::uint64_t low,
                                          std::uint64_t high) {
  const Json* value = member(object, key);
  // True for signed and unsigned integers alike. A number written as 22.0 is parsed as a
  // floating-point value and so counts as absent, even though it has no fraction.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number >= low && number <= high) return number;
    return std::nullopt;
  }
  // The parser stores integers without a minus sign as unsigned, so parsed values that get here
  // are negative. The sign must be tested before the casts, because -1 cast to unsigned would
  // become the largest 64-bit value.
  const auto number = value->get<std::int64_t>();
  if (number < 0 || static_cast<std::uint64_t>(number) < low || static_cast<std::uint64_t>(number) > high)
    return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// An enumeration in the forms its reader accepts (a name, or a one-member
// object whose value is null).
template <class E>
std::optional<E> enum_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  auto read = record::read_value<E>(*value);
  // A value the reader rejects is treated like a missing one, and the caller decides what follows:
  // propose skips an entry without an engine, but gives one without a colour gray.
  if (!read) return std::nullopt;
  return *read;
}

// State shared by the entries of one preview. taken_ids starts with the saved ids and grows with
// each id given out. taken_names holds saved names only, so two entries with the same new name are
// not reported as a clash. saved is a reference, so the list must outlive the context.
struct ImportContext {
  const std::vector<ConnectionConfig>& saved;
  std::set<std::string, std::less<>> taken_ids;
  std::set<std::string, std::less<>> taken_names;  // lower case
};

SessionDefaults safe_session_defaults(Engine engine, const Json& entry) {
  const Json* given = object_member(entry, "sessionDefaults");
  // Stands in for a missing sessionDefaults object, and has to be a named local because limits
  // refers to it until the function returns. Each lookup in it then finds nothing and the fixed
  // limit applies.
  const Json empty = Json::object();
  const Json& limits = given != nullptr ? *given : empty;
  SessionDefaults out;
  if (engine == Engine::postgres || engine == Engine::mysql) {
    out.statement_timeout_ms =
        whole_number(limits, "statementTimeoutMs", 1, kSafeStatementTimeoutMs - 1).value_or(kSafeStatementTimeoutMs);
  }
  // SQL Server gets a lock limit without a statement limit. SQLite and Redis keep both unset,
  // whatever the file says.
  if (engine == Engine::postgres || engine == Engine::mysql || engine == Engine::mssql) {
    out.lock_timeout_ms = whole_number(limits, "lockTimeoutMs", 1, kSafeLockTimeoutMs - 1).value_or(kSafeLockTimeoutMs);
  }
  return out;
}

// Sets verify_full whatever mode the entry asks for, which is why the tls note is added before the
// entry is even looked at. No path is copied: a non-blank one only leads to a note that the file
// must be picked again.
void propose_tls(ConnectionConfig& config, const Json& entry, Notes<Reset, 7>& resets, Notes<Repick, 7>& repick) {
  config.tls = TlsConfig{TlsMode::verify_full, std::nullopt, std::nullopt, std::nullopt, false};
  resets.add(Reset::tls);
  const Json* tls = object_member(entry, "tls");
  if (tls == nullptr) return;
  if (is_true(*tls, "trustServerCertificate")) resets.add(Reset::trust);
  if (has_text(*tls, "caPath")) repick.add(Repick::ca);
  if (has_text(*tls, "clientCertPath")) repick.add(Repick::client_cert);
  if (has_text(*tls, "clientKeyPath")) repick.add(Repick::client_key);
}

// Without a non-blank host there is no tunnel: config.ssh stays unset, and no note asks for a key
// file or a host alias either.
void propose_ssh(ConnectionConfig& config, const Json& entry, Notes<Repick, 7>& repick) {
  const Json* ssh = object_member(entry, "ssh");
  if (ssh == nullptr || !has_text(*ssh, "host")) return;
  SshConfig proposed;
  // Dereferenced without a check because has_text above made the same non-blank test that
  // text_member makes. If one of the two changes, the other must follow.
  proposed.host = *text_member(*ssh, "host", kMaxHostChars);
  proposed.port = static_cast<std::uint16_t>(whole_number(*ssh, "port", 1, 65535).value_or(kDefaultSshPort));
  proposed.username = text_member(*ssh, "username", kMaxUserChars).value_or("");
  // Everything but the exact text "agent", such as "key" or a missing value, becomes password, as
  // the proposal carries no key file.
  proposed.auth = string_member(*ssh, "auth") == "agent" ? SshAuthKind::agent : SshAuthKind::password;
  config.ssh = std::move(proposed);
  if (has_text(*ssh, "keyPath")) repick.add(Repick::ssh_key);
  if (has_text(*ssh, "hostAlias")) repick.add(Repick::ssh_alias);
}

// The id the proposal gets, and the entry's own id when it had to change.
std::pair<std::string, std::optional<std::string>> choose_id(std::string_view entry_id, ImportContext& context) {
  // npos means no cut. An id that is too long must fail the check below as a whole; shortened, it
  // could turn into the id of another profile.
  const std::string trimmed = trimmed_and_cut(entry_id, std::string_view::npos);
  if (is_importable_id(trimmed) && !context.taken_ids.contains(trimmed)) {
    context.taken_ids.insert(trimmed);
    return {trimmed, std::nullopt};
  }
  std::string fresh = new_connection_id();
  context.taken_ids.insert(fresh);
  // The original is reported in its trimmed form, so " a.b " gives "a.b". A missing, blank or
  // non-string id has nothing to report.
  return {std::move(fresh), trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed)};
}

// One entry: its proposal, or the note of why it was skipped.
std::variant<ConnectionImportItem, std::string> propose(const Json& entry, std::size_t position,
                                                        ImportContext& context) {
  // This return and the one for the engine happen before choose_id, so a skipped entry does not
  // use up an id that a later entry could keep.
  if (!entry.is_object()) return fmt::format("entry {}: not an object", position);
  const std::string entry_id = string_member(entry, "id").value_or("");
  // Null when no saved profile has this id, so it is tested before each use. The production and
  // read-only flags below depend on it.
  const ConnectionConfig* namesake = find_connection(context.saved, entry_id);
  const auto engine = enum_member<Engine>(entry, "engine");
  if (!engine) return fmt::format("entry {}: unknown or missing engine", position);

  Notes<Reset, 7> resets;
  Notes<Repick, 7> repick;
  // Starts from the type's own defaults and is filled member by member, so a member that is not
  // read here, such as proxyJump of the SSH settings, cannot get into the proposal.
  ConnectionConfig config;
  config.engine = *engine;
  config.color = enum_member<EnvColor>(entry, "color").value_or(EnvColor::gray);
  const bool sqlite = *engine == Engine::sqlite;
  if (sqlite) {
    if (has_text(entry, "database")) repick.add(Repick::sqlite_file);
  } else {
    config.database = text_member(entry, "database", kMaxDatabaseChars);
    config.host = text_member(entry, "host", kMaxHostChars);
    config.username = text_member(entry, "username", kMaxUserChars);
    if (auto port = whole_number(entry, "port", 1, 65535)) config.port = static_cast<std::uint16_t>(*port);
  }

  config.mcp_access = McpAccess::off;
  config.mcp_allow_production_writes = false;
  // An empty optional is unequal to any string, so a missing or non-string mcpAccess adds the note
  // too. Only the exact text "off" leaves it out, while access is off in either case.
  if (string_member(entry, "mcpAccess") != "off") resets.add(Reset::mcp);

  config.assistant = default_assistant_profile();
  if (const Json* assistant = object_member(entry, "assistant")) {
    // An empty assistant object changes nothing, so it gets no note.
    if (!assistant->empty()) resets.add(Reset::assistant);
    auto context_file = string_member(*assistant, "contextFile");
    if (context_file && !context_file->empty()) repick.add(Repick::context_file);
  }

  if (!sqlite) propose_tls(config, entry, resets, repick);
  config.session_defaults = safe_session_defaults(*engine, entry);
  if (*engine == Engine::postgres || *engine == Engine::mysql || *engine == Engine::mssql) resets.add(Reset::session);

  config.is_production = is_true(entry, "isProduction");
  config.read_only = is_true(entry, "readOnly");
  // The flags move in one direction: a saved production profile makes the proposal production, but
  // a saved profile without the flag does not clear one set by the file. The note appears only
  // when the file's own value was overruled.
  if (namesake != nullptr && namesake->is_production && !config.is_production) {
    config.is_production = true;
    resets.add(Reset::production);
  }
  if (namesake != nullptr && namesake->read_only && !config.read_only) {
    config.read_only = true;
    resets.add(Reset::read_only);
  }

  if (!sqlite) propose_ssh(config, entry, repick);
  config.name = text_member(entry, "name", kMaxNameChars).value_or("Imported connection");
  auto [id, original_id] = choose_id(entry_id, context);
  config.id = std::move(id);

  // Must be worked out before config is moved into the item. A taken name is only reported; the
  // proposal keeps it unchanged.
  const bool name_taken = context.taken_names.contains(unicode_lower(config.name));
  return ConnectionImportItem{std::move(config), std::move(original_id), name_taken, resets.texts(kResetTexts),
                              repick.texts(kRepickTexts)};
}

// The entries of the file, or its refusal.
Result<std::vector<Json>> import_entries(std::string_view text) {
  // With exceptions switched off, malformed text, including an empty one, gives a discarded value
  // that is tested next instead of a throw.
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(AppError::query("That file isn't a Pelmar connections export (not JSON)."));
  // A bare array has no envelope, so no format or version is checked for it.
  if (document.is_array()) return document.get<std::vector<Json>>();
  if (!document.is_object()) return fail(AppError::query(std::string(kNotAnExport)));
  auto file = record::read_value<ConnectionsFile>(document);
  // Reading into the typed record also refuses a missing connections list or a version of -1, with
  // the same message as a foreign format.
  if (!file || file->format != kConnectionsFileFormat) return fail(AppError::query(std::string(kNotAnExport)));
  // Tested after the format, so a foreign file with version 2 is not reported as a newer export.
  // Versions 0 and 1 are both read.
  if (file->version >= 2) {
    return fail(AppError::query(fmt::format(
        "That export was made by a newer Pelmar (format version {}) — update Pelmar to import it.", file->version)));
  }
  return std::move(file->connections);
}

}  // namespace

// The size counts bytes, which here equals characters, since a byte outside ASCII fails the test
// below. The explicit ranges keep the answer independent of the locale.
bool is_importable_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<ConnectionImportPreview> preview_connections_import(std::string_view text,
                                                           const std::vector<ConnectionConfig>& saved) {
  auto entries = import_entries(text);
  if (!entries) return fail(std::move(entries).error());
  // Counts raw entries, unusable ones included, before the first proposal is built.
  if (entries->size() > kMaxImportEntries) {
    return fail(AppError::query(fmt::format("That file has {} connections — Pelmar imports at most {} at a time.",
                                            entries->size(), kMaxImportEntries)));
  }
  ConnectionImportPreview preview{new_connection_id(), {}, {}};
  ImportContext context{saved, {}, {}};
  // Both sets must be filled before the first propose, or an entry could keep the id of a saved
  // profile.
  for (const ConnectionConfig& config : saved) {
    context.taken_ids.insert(config.id);
    context.taken_names.insert(unicode_lower(config.name));
  }
  for (std::size_t index = 0; index < entries->size(); ++index) {
    auto outcome = propose((*entries)[index], index + 1, context);
    if (auto* item = std::get_if<ConnectionImportItem>(&outcome))
      preview.items.push_back(std::move(*item));
    else
      preview.skipped.push_back(std::get<std::string>(std::move(outcome)));
  }
  // Each entry lands in one of the two lists, so both are empty only for a file with no entries. A
  // file of nothing but unusable entries still gives a preview, with the reasons in skipped.
  if (preview.items.empty() && preview.skipped.empty()) {
    return fail(AppError::query("That file has no connections in it."));
  }
  return preview;
}

// Keeps the order of the items, so an item's position is also the position that keep refers to
// when this list is passed on as pending.
std::vector<ConnectionConfig> import_item_configs(const std::vector<ConnectionImportItem>& items) {
  std::vector<ConnectionConfig> configs;
  configs.reserve(items.size());
  for (const auto& item : items) configs.push_back(item.config);
  return configs;
}

Result<std::vector<ConnectionConfig>> apply_connections_import(const std::filesystem::path& file,
                                                               std::vector<ConnectionConfig> pending,
                                                               const std::set<std::size_t>& keep) {
  // Read from the file and not taken from the preview, so that profiles saved in between count
  // too. It is loaded once; taken_ids tracks what the loop adds.
  auto saved = load_connections(file);
  if (!saved) return fail(std::move(saved).error());
  std::set<std::string, std::less<>> taken_ids;
  for (const auto& config : *saved) taken_ids.insert(config.id);
  std::vector<ConnectionConfig> added;
  for (std::size_t position = 0; position < pending.size(); ++position) {
    // The loop runs over pending, so a kept position past its end, such as 9 for five proposals,
    // has no effect.
    if (!keep.contains(position)) continue;
    ConnectionConfig config = std::move(pending[position]);
    // Must run before the id can be replaced below, because the lookup needs the proposed id. With
    // a fresh id the saved flags would no longer be found.
    if (const ConnectionConfig* namesake = find_connection(*saved, config.id)) {
      config.is_production = config.is_production || namesake->is_production;
      config.read_only = config.read_only || namesake->read_only;
    }
    if (!is_importable_id(config.id) || taken_ids.contains(config.id)) config.id = new_connection_id();
    // Recorded for the rounds that follow: of two kept proposals with the id "free", the first
    // keeps it and the second gets a fresh one.
    taken_ids.insert(config.id);
    auto written = upsert_connection_in_file(file, config);
    if (!written) return fail(std::move(written).error());
    added.push_back(std::move(config));
  }
  return added;
}

}  // namespace pelmar
