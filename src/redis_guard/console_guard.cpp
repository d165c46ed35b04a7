/*
 * Splits a typed console line into arguments and decides whether the command may run.
 * check_redis_console_command takes arguments such as tokenize_redis_line returns, looks the
 * lowercased name up in console_lists and gives false for a read, true for a write or the text of
 * a refusal. A name found in none of the read and write lists is refused, so a command has to be
 * listed to run. is_destructive_redis_command judges the arguments on its own, without asking
 * whether the command is allowed. No state is kept between calls.
 */
#include "redis_guard/console_guard.hpp"

#include <algorithm>
#include <optional>

#include "redis_guard/console_lists.hpp"
#include "text/text.hpp"

namespace pelmar {
namespace {

namespace lists = console_lists;

constexpr std::size_t kMaxNameBytes = 32;

// An exact, case-sensitive match, so callers lowercase the name first.
template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<int> hex_digit(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return std::nullopt;
}

// Two characters read as one byte in base 16: two hex digits, or "+" and one.
std::optional<char> hex_byte(char first, char second) {
  const auto low = hex_digit(second);
  if (!low) return std::nullopt;
  // `+a` gives 10, the same byte as `0a`.
  if (first == '+') return static_cast<char>(*low);
  const auto high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

bool is_separator(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f'; }

char escaped_byte(char byte) {
  switch (byte) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    // This is also how an escaped quote or backslash inside double quotes loses its backslash; an
    // unknown `\q` becomes a plain q.
    default: return byte;
  }
}

// Needs at least the command name in `arguments`, since the search starts after the first element.
// Options are matched by text wherever they stand, so a key or value spelled like an option counts
// too.
bool any_option(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> options) {
  return std::any_of(arguments.begin() + 1, arguments.end(), [&](const std::string& argument) {
    return std::any_of(options.begin(), options.end(),
                       [&](std::string_view option) { return equals_ignoring_ascii_case(argument, option); });
  });
}

bool is_command_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && std::all_of(name.begin(), name.end(), is_ascii_word_byte);
}

const lists::SubcommandRule* subcommand_rule(std::span<const lists::SubcommandRule> rules, std::string_view name) {
  for (const auto& rule : rules) {
    if (rule.command == name) return &rule;
  }
  return nullptr;
}

Expected<bool, std::string> refuse(std::string text) { return Unexpected<std::string>(std::move(text)); }

Expected<bool, std::string> check_read(const std::vector<std::string>& arguments, std::string_view name) {
  const bool stores = is_one_of(name, {"sort_ro", "geosearch", "georadius_ro", "georadiusbymember_ro"}) &&
                      any_option(arguments, {"store", "storedist"});
  if (stores) {
    return refuse(ascii_uppered(name) +
                  " is a read: it can't STORE. Use the write form (e.g. SORT … STORE, GEOSEARCHSTORE).");
  }
  return false;
}

Expected<bool, std::string> check_write(const std::vector<std::string>& arguments, std::string_view name,
                                        bool allow_writes) {
  if (name == "copy") {
    // The search starts at index 3, after the command and its two keys, so a key named `db` isn't
    // taken for the option. The min keeps the start inside a shorter command such as `COPY a`,
    // where nothing is searched.
    const bool into_other_db =
        std::any_of(arguments.begin() + std::min<std::size_t>(3, arguments.size()), arguments.end(),
                    [](const std::string& argument) { return equals_ignoring_ascii_case(argument, "db"); });
    if (into_other_db) return refuse("COPY into another database isn't available from the console (the DB option).");
  }
  if (!allow_writes) return refuse(ascii_uppered(name) + " changes data, and this connection only allows reads.");
  return true;
}

}  // namespace

// Separators end an argument only outside quotes, and quotes may open in the middle of one, so
// `a"b c"d` is the single argument `ab cd`. Single quotes know just `\'`; double quotes decode
// `\n`, `\r`, `\t` and `\x` bytes. An unclosed quote refuses the whole line.
Expected<std::vector<std::string>, std::string> tokenize_redis_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::string current;
  // Tells an empty argument from none: `""` sets it without adding a byte and yields an empty
  // string, while a run of spaces yields nothing.
  bool open = false;
  char quote = '\0';  // the quote of the section being read
  for (std::size_t index = 0; index < line.size(); ++index) {
    const char byte = line[index];
    if (quote == '\0') {
      if (is_separator(byte)) {
        // Conversion waits for the whole argument, so a character written as several `\x` bytes is
        // converted in one piece.
        if (open) arguments.push_back(lossy_utf8(current));
        current.clear();
        open = false;
      } else if (byte == '"' || byte == '\'') {
        quote = byte;
        open = true;
      } else {
        current += byte;
        open = true;
      }
      continue;
    }
    // Matches just the kind of quote that opened the section, so `"it's"` keeps its apostrophe.
    // `open` stays set, and text right after the quote joins the same argument.
    if (byte == quote) {
      quote = '\0';
      continue;
    }
    const bool has_next = index + 1 < line.size();
    if (quote == '\'') {
      if (byte == '\\' && has_next && line[index + 1] == '\'') {
        current += '\'';
        ++index;
      } else {
        current += byte;
      }
      continue;
    }
    if (byte != '\\' || !has_next) {
      current += byte;
      continue;
    }
    const char escaped = line[++index];
    if (escaped != 'x') {
      current += escaped_byte(escaped);
      continue;
    }
    // "\x": a byte from the next two characters, or a plain x.
    if (index + 2 < line.size()) {
      if (const auto value = hex_byte(line[index + 1], line[index + 2])) {
        current += *value;
        index += 2;
        continue;
      }
    }
    // Reached when fewer than two characters follow or they don't form a byte: `\x4g` becomes
    // `x4g`, with the 4 and g read as ordinary bytes on the next turns.
    current += 'x';
  }
  if (quote != '\0') return Unexpected<std::string>("A quote isn't closed.");
  if (open) arguments.push_back(lossy_utf8(current));
  return arguments;
}

std::string subcommand_refusal(std::string_view name, std::span<const std::string_view> allowed) {
  const std::string upper = ascii_uppered(name);
  std::string joined;
  for (std::string_view subcommand : allowed) {
    if (!joined.empty()) joined += ", ";
    joined += ascii_uppered(subcommand);
  }
  return upper + " is allowed in the console only as " + upper + " " + joined + ".";
}

std::string blocked_command_refusal(std::string_view name) {
  std::string_view reason = lists::kOtherCommandReason;
  const std::string lower = ascii_lowered(name);
  // The loop doesn't stop at a match, so a name in two groups gets the later group's reason.
  for (const auto& group : lists::kBlockedGroups) {
    if (listed(group.commands, lower)) reason = group.reason;
  }
  return ascii_uppered(name) + " is not allowed in the console. " + std::string(reason);
}

Expected<bool, std::string> check_redis_console_command(const std::vector<std::string>& arguments, bool allow_writes) {
  if (arguments.empty()) return refuse("Type a command, e.g. GET mykey.");
  if (arguments.size() > kConsoleMaxArguments) {
    return refuse("At most " + std::to_string(kConsoleMaxArguments) + " arguments.");
  }
  std::size_t total = 0;
  for (const std::string& argument : arguments) total += argument.size();
  if (total > kConsoleMaxBytes) return refuse("The command is larger than 1 MB.");
  const std::string name = ascii_lowered(arguments.front());
  if (!is_command_name(name)) return refuse("That isn't a Redis command name.");
  // Looks at decoded arguments, so a line break that the tokenizer made from a `\n` escape is
  // refused here just like a real one.
  const bool has_line_break = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
    return argument.find_first_of("\r\n") != std::string::npos;
  });
  if (has_line_break) {
    return refuse("Arguments can't contain line breaks in the console (use the value editor for multi-line values).");
  }
  const std::optional<std::string> subcommand =
      arguments.size() > 1 ? std::optional<std::string>(ascii_lowered(arguments[1])) : std::nullopt;

  if (listed(lists::kReadCommands, name)) return check_read(arguments, name);
  if (listed(lists::kWriteCommands, name)) return check_write(arguments, name, allow_writes);
  // Read rules are searched first, and the first rule that names the command settles it: a
  // subcommand missing from that rule is refused without a look at the write rules.
  for (const bool writes : {false, true}) {
    const auto* rule = subcommand_rule(writes ? std::span<const lists::SubcommandRule>(lists::kWriteSubcommands)
                                              : std::span<const lists::SubcommandRule>(lists::kReadSubcommands),
                                       name);
    if (rule == nullptr) continue;
    if (!subcommand || !listed(rule->subcommands, *subcommand))
      return refuse(subcommand_refusal(name, rule->subcommands));
    // A write subcommand still has to pass allow_writes.
    return writes ? check_write(arguments, name, allow_writes) : Expected<bool, std::string>(false);
  }
  return refuse(blocked_command_refusal(name));
}

bool is_destructive_redis_command(const std::vector<std::string>& arguments) {
  // Having nothing to judge counts as destructive, and the check also guards front() below.
  if (arguments.empty()) return true;
  const std::string name = ascii_lowered(arguments.front());
  if (listed(lists::kDestructiveCommands, name)) return true;
  // These options give the key an expiry, after which Redis deletes it.
  if (name == "set" || name == "getex") return any_option(arguments, {"ex", "px", "exat", "pxat"});
  if (name == "copy") return any_option(arguments, {"replace"});
  if (name == "xadd") return any_option(arguments, {"maxlen", "minid"});
  if (name == "xgroup") {
    return arguments.size() < 2 || equals_ignoring_ascii_case(arguments[1], "destroy") ||
           equals_ignoring_ascii_case(arguments[1], "delconsumer");
  }
  // Whatever gets this far is not destructive only if it is listed as a plain write; a name
  // outside that list counts as destructive, whatever it does.
  return !listed(lists::kWriteCommands, name);
}

}  // namespace pelmar
