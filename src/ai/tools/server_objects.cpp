/*
 * Turns an object name given by the caller into catalog entries and returns their SQL definitions
 * as text. resolve_object_arg splits the name into schema, name and argument types and filters the
 * server's object list by them; get_ddl_tool accepts several matches if they are all routines and
 * otherwise fails with ambiguous_name_error. Each match then goes to table_definition or
 * read_definition, which share the column-hiding rules and one masked flag. That flag decides
 * whether a note opens the output, so it is tested after the last definition has been read.
 */
#include <fmt/format.h>

#include "ai/secrets/agent_text.hpp"
#include "ai/secrets/secret_masking.hpp"
#include "ai/tools/agent_schema_reads.hpp"
#include "ai/tools/chat_map.hpp"
#include "ai/tools/server_tool_args.hpp"
#include "ai/tools/server_tool_frame.hpp"
#include "ai/tools/server_tools.hpp"
#include "drivers/mod/driver.hpp"
#include "drivers/mod/object_labels.hpp"
#include "gate/redact/hidden_columns.hpp"
#include "gate/redact/schema_text_mask.hpp"
#include "records/table_structure.hpp"
#include "script/table_scripts.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kAmbiguousListed = 20;
// Bounds the reads made for one call; overloads beyond it are merely counted in the closing line
// of the text.
constexpr std::size_t kDefinitionsRead = 5;
constexpr std::size_t kTableTriggers = 10;
constexpr std::size_t kDefinitionTextChars = 30000;

// Quote characters are stripped from each end on their own, without checking that they pair: both
// "[Orders]" and "Orders]" give "Orders". The result is a view into the caller's text, so that
// text must outlive it.
std::string_view strip_quotes(std::string_view text) {
  text = trim_unicode_white_space(text);
  const auto quote = [](char c) { return c == '"' || c == '[' || c == ']' || c == '`'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

// Lower case, runs of white space as one blank, no blank after a comma.
std::string normalize_signature(std::string_view signature) {
  std::string collapsed;
  bool blank = false;
  for (const char c : unicode_lower(signature)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A blank is remembered here and written when the next visible character arrives, so leading
      // and trailing white space leaves nothing behind.
      blank = !collapsed.empty();
      continue;
    }
    if (blank) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  std::string out;
  for (std::size_t at = 0; at < collapsed.size(); ++at) {
    out += collapsed[at];
    // Skips the one blank that can follow a comma after collapsing: "Integer,  TEXT" has become
    // "integer, text" and ends as "integer,text". Signatures from the user and from the catalog
    // both pass through here, so they compare equal whatever their spacing.
    if (collapsed[at] == ',' && at + 1 < collapsed.size() && collapsed[at + 1] == ' ') ++at;
  }
  return out;
}

std::string trimmed_end(std::string_view text) { return std::string(trim_unicode_white_space_end(text)); }

// Success can still carry an empty optional, which get_ddl_tool reports as a definition that can't
// be read. The masked flag is passed through by reference, so the caller's one flag serves every
// read of a request.
Result<std::optional<std::string>> read_definition(const ToolContext& context, const DbObject& object,
                                                   const HiddenColumns& hidden, bool& masked) {
  return read_server(context, [&](SqlSession& session) {
    return agent_object_definition(session, object, hidden, context.connection.engine, masked);
  });
}

// A table's text with the first ten triggers on it appended. Where columns
// are hidden it is written from the masked structure, never the stored
// text, once the guard has passed the structure as the database has it.
Result<std::optional<std::string>> table_definition(const ToolContext& context, const DbObject& table,
                                                    const HiddenColumns& hidden, bool& masked) {
  std::optional<std::string> text;
  const Engine engine = context.connection.engine;
  // For postgres and mssql the table text is always built from its structure; the other engines
  // use their stored definition unless hidden columns apply.
  if (engine == Engine::postgres || engine == Engine::mssql || schema_mask_applies(hidden)) {
    const TableInfo info{table.schema, table.name, TableKind::table};
    auto structure = agent_table_structure(*context.sql, info, hidden, engine, masked);
    if (!structure) return fail(std::move(structure).error());
    // A failed key lookup does not fail the call: the script is then written with an empty key
    // list.
    auto keys = agent_primary_key(*context.sql, info);
    text = script_table_ddl_shown(info, structure->actual, structure->shown, keys ? *keys : std::vector<std::string>{},
                                  context.sql->engine());
  } else {
    auto own = read_definition(context, table, hidden, masked);
    if (!own) return fail(std::move(own).error());
    text = std::move(*own);
  }
  auto objects = read_server(context, [](SqlSession& session) { return session.list_objects(); });
  if (!objects) return fail(std::move(objects).error());
  std::size_t kept = 0;
  for (const DbObject& object : *objects) {
    if (kept >= kTableTriggers) break;
    // For a trigger, signature is compared with the table's name, so here it holds the table the
    // trigger belongs to and not argument types.
    if (object.kind != ObjectKind::trigger || !object.signature ||
        !equals_ignoring_ascii_case(*object.signature, table.name)) {
      continue;
    }
    // Counted before the read, so a trigger without readable text still uses up one of the ten
    // places.
    ++kept;
    auto trigger = read_definition(context, object, hidden, masked);
    if (!trigger) return fail(std::move(trigger).error());
    if (text && *trigger) *text += "\n\n" + trimmed_end(**trigger);
  }
  return text;
}

}  // namespace

// Tests whether a kind fits the word the caller typed; it yields a match and not a parsed kind. An
// empty word fits every kind, and "Materialized-View" is first brought to "materialized view", so
// case, hyphens and underscores make no difference.
bool parse_object_kind_word(ObjectKind kind, std::string_view word) {
  std::string normal = unicode_lower(trim_unicode_white_space(word));
  std::ranges::replace(normal, '-', ' ');
  std::ranges::replace(normal, '_', ' ');
  if (normal.empty()) return true;
  if (normal == "code" || normal == "routine") return kind == ObjectKind::function || kind == ObjectKind::procedure;
  if (normal == "proc") return kind == ObjectKind::procedure;
  if (normal == "matview" || normal == "materializedview" || normal == "materialized view") {
    return kind == ObjectKind::materializedView;
  }
  if (normal == "base table") return kind == ObjectKind::table;
  return normal == object_kind_word(kind);
}

// Each entry carries its label and kind, the details a caller needs to ask again more precisely.
AppError ambiguous_name_error(const std::vector<DbObject>& objects) {
  std::string listed;
  for (std::size_t at = 0; at < objects.size() && at < kAmbiguousListed; ++at) {
    listed +=
        fmt::format("{}{} ({})", at == 0 ? "" : "; ", object_label(objects[at]), object_kind_word(objects[at].kind));
  }
  return AppError::query("That name is ambiguous — give the schema, the kind or the routine's argument types: " +
                         listed);
}

// On success the list holds at least one object, which get_ddl_tool relies on when it calls
// front(). For "sales.get_total(Int, Text)" with no schema argument, the schema is "sales", the
// name "get_total" and the signature "int,text".
Result<std::vector<DbObject>> resolve_object_arg(const ToolContext& context, const ObjArgs& args) {
  const std::string_view given = trim_unicode_white_space(args.name);
  if (given.empty()) return fail(AppError::query("name is empty"));
  std::string_view name_text = given;
  std::optional<std::string> signature;
  // The part from the parenthesis on is cut off before the search for a dot, so a dot inside an
  // argument type can't be taken for the schema separator. "f()" yields an empty signature, which
  // still filters, whereas plain "f" yields none and matches all overloads.
  if (const auto open = given.find('('); open != std::string_view::npos) {
    name_text = trim_unicode_white_space(given.substr(0, open));
    std::string_view rest = given.substr(open + 1);
    while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
    signature = normalize_signature(trim_unicode_white_space(rest));
  }
  std::optional<std::string_view> schema;
  std::string_view name = name_text;
  // An explicit schema wins, and the name is then not split at its dot; a blank schema argument
  // counts as absent.
  if (args.schema && !trim_unicode_white_space(*args.schema).empty()) {
    schema = strip_quotes(*args.schema);
  } else if (const auto dot = name_text.find('.'); dot != std::string_view::npos) {
    schema = strip_quotes(name_text.substr(0, dot));
    name = name_text.substr(dot + 1);
  }
  name = strip_quotes(name);
  auto objects = read_server(context, [](SqlSession& session) { return session.list_objects(); });
  if (!objects) return fail(std::move(objects).error());
  std::vector<DbObject> kept;
  for (DbObject& object : *objects) {
    if (!equals_ignoring_ascii_case(object.name, name)) continue;
    if (schema && (!object.schema || !equals_ignoring_ascii_case(*object.schema, *schema))) continue;
    if (args.kind && !parse_object_kind_word(object.kind, *args.kind)) continue;
    // An object passes if its signature matches, or if its id ends with the same argument list in
    // parentheses. Both sides are normalized first, since the comparison is exact.
    if (signature && normalize_signature(object.signature.value_or("")) != *signature &&
        !(object.id && normalize_signature(*object.id).ends_with("(" + *signature + ")"))) {
      continue;
    }
    // Moves the entry out of the fetched list, which is not used again after this loop.
    kept.push_back(std::move(object));
  }
  if (kept.empty()) {
    return fail(AppError::query(fmt::format("No object named “{}”{} was found — check list_tables or list_routines.",
                                            given, args.kind ? " of kind " + *args.kind : std::string())));
  }
  return kept;
}

Result<ToolCallResult> get_ddl_tool(const ToolContext& context, const Json& arguments) {
  auto args = parse_tool_args<ObjArgs>(arguments);
  if (!args) return fail(std::move(args).error());
  auto candidates = resolve_object_arg(context, *args);
  if (!candidates) return fail(std::move(candidates).error());
  // Several routines of one name are overloads, all shown; anything else must be named apart.
  const bool overloads = std::ranges::all_of(*candidates, [](const DbObject& object) {
    return object.kind == ObjectKind::function || object.kind == ObjectKind::procedure;
  });
  // A table and a function of the same name fail here, because one match that is no routine is
  // enough to make the name ambiguous.
  if (candidates->size() > 1 && !overloads) return fail(ambiguous_name_error(*candidates));
  auto hidden = chat_column_gate(context);
  if (!hidden) return fail(std::move(hidden).error());
  bool masked = false;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < candidates->size() && at < kDefinitionsRead; ++at) {
    const DbObject& object = (*candidates)[at];
    auto text = object.kind == ObjectKind::table ? table_definition(context, object, *hidden, masked)
                                                 : read_definition(context, object, *hidden, masked);
    if (!text) return fail(std::move(text).error());
    const std::string_view kind = object_kind_word(object.kind);
    if (!*text || trim_unicode_white_space(**text).empty()) {
      parts.push_back(fmt::format("The definition of {} {} can't be read (gone, or no permission to see it).", kind,
                                  object_label(object)));
    } else {
      // Trailing white space goes first, then secrets in the definition are masked, before the
      // text reaches either the reply or the ui entry.
      parts.push_back(fmt::format("-- {} {} ({})\n{}", kind, object_label(object),
                                  engine_display_name(context.connection.engine), mask_secrets(trimmed_end(**text))));
    }
  }
  std::string full;
  for (const std::string& part : parts) full += (full.empty() ? "" : "\n\n") + part;
  // Put in front before clipping, so that the note survives however long the definitions are.
  if (masked) full = "-- " + std::string(kSchemaMaskNote) + "\n" + full;
  ToolCallResult result;
  // Clips the reply alone; the ui entry below receives the full text. The overload line is
  // appended after the clip and so can't be cut off: with 7 matches it says 2 more.
  result.text = clip_chars(full, kDefinitionTextChars);
  if (candidates->size() > kDefinitionsRead) {
    result.text +=
        fmt::format("\n({} more overloads not shown — name the argument types)", candidates->size() - kDefinitionsRead);
  }
  const DbObject& first = candidates->front();
  result.ui = Json{{"kind", "code"},
                   {"title", fmt::format("{} {}", object_kind_word(first.kind), object_label(first))},
                   {"language", "sql"},
                   {"text", std::move(full)}};
  return result;
}

}  // namespace pelmar
