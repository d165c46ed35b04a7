// Records of the query library, the query history, the native save dialog,
// window placement, files attached to an assistant message and the outside
// agent's session kept with a saved conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/field_keys.hpp"
#include "records/record_fields.hpp"
#include "records/record_io.hpp"
#include "records/server_info.hpp"

namespace pelmar {

// ------------------------------------------------------- query library --

struct HeaderParam {
  std::string name;
  std::optional<std::string> type;
  // The JSON key is plain "default", which is a C++ keyword, so the member needs another name.
  std::optional<std::string> default_value;

  static constexpr std::string_view kRecordName = "HeaderParam";
  static constexpr auto record_fields() {
    // The key strings, not the member names, are what stands in the JSON. A member can be renamed
    // freely, while a changed key no longer matches data written before.
    return std::tuple{record::required("name", &HeaderParam::name), record::optional("type", &HeaderParam::type),
                      record::optional("default", &HeaderParam::default_value)};
  }
  // Compares member by member, so a record that holds other records needs an operator== in each of
  // them; without one its own would be deleted. An absent type differs from an empty one.
  bool operator==(const HeaderParam&) const = default;
};

// The header block of a library `.sql` file.
struct LibraryHeader {
  std::optional<std::string> name;
  std::optional<std::string> connection;
  std::optional<std::string> description;
  std::vector<HeaderParam> params;
  std::optional<std::string> chart;
  // A list of pairs can hold the same key twice and keeps the order it was filled in. Equality
  // follows that order: the same lines in another order make a different header.
  std::vector<std::pair<std::string, std::string>> extra;  // header lines with other keys

  static constexpr std::string_view kRecordName = "LibraryHeader";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("name", &LibraryHeader::name),
                      record::optional("connection", &LibraryHeader::connection),
                      record::optional("description", &LibraryHeader::description),
                      record::defaulted("params", &LibraryHeader::params),
                      record::optional("chart", &LibraryHeader::chart),
                      record::defaulted("extra", &LibraryHeader::extra)};
  }
  bool operator==(const LibraryHeader&) const = default;
};

// The contents of `library.json`.
struct LibrarySettings {
  // These are filesystem paths, unlike the plain strings of LibraryEntry. Writing a path can fail,
  // so code that writes this record has to look at the result first, which the history writers
  // below need not do.
  std::optional<std::filesystem::path> root;
  std::vector<std::filesystem::path> picked;
  std::vector<std::filesystem::path> writable;

  // Not the type's own name, as the other records here have it, so a search for one does not find
  // the other.
  static constexpr std::string_view kRecordName = "Settings";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("root", &LibrarySettings::root),
                      record::defaulted("picked", &LibrarySettings::picked),
                      record::defaulted("writable", &LibrarySettings::writable)};
  }
  // Paths compare element by element as written, without a look at the disk: a/./b and a/b differ
  // though they can lead to the same file.
  bool operator==(const LibrarySettings&) const = default;
};

// The library root in use and the default, as `library_info` replies it.
struct LibraryRoot {
  std::string root;
  std::string default_root;
  // Stored, not derived: whoever fills the record must keep it in step with root and default_root,
  // as no code here compares the two.
  bool is_default = false;

  static constexpr std::string_view kRecordName = "LibraryRoot";
  static constexpr auto record_fields() {
    return std::tuple{record::required("root", &LibraryRoot::root),
                      record::required("defaultRoot", &LibraryRoot::default_root),
                      record::required("isDefault", &LibraryRoot::is_default)};
  }
  bool operator==(const LibraryRoot&) const = default;
};

// One library file as the front end sees it; `text` only in listings.
struct LibraryEntry {
  std::string path;
  std::optional<std::string> rel;
  // Held by value, so copying an entry copies its params and extra lines too; long lists of
  // entries are better passed by reference.
  LibraryHeader header;
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  // Absent is not the same as an empty file, whose text is an empty string.
  std::optional<std::string> text;

  static constexpr std::string_view kRecordName = "LibraryEntry";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("path", &LibraryEntry::path),     record::optional("rel", &LibraryEntry::rel),
        record::required("header", &LibraryEntry::header), record::required("mtimeMs", &LibraryEntry::mtime_ms),
        record::required("size", &LibraryEntry::size),     record::optional("text", &LibraryEntry::text)};
  }
  bool operator==(const LibraryEntry&) const = default;
};

// An entry together with its text. As the entry's own `text` is filled only in listings, read the
// one beside it here.
struct LibraryFile {
  LibraryEntry entry;
  std::string text;

  static constexpr std::string_view kRecordName = "LibraryFile";
  static constexpr auto record_fields() {
    return std::tuple{record::required("entry", &LibraryFile::entry), record::required("text", &LibraryFile::text)};
  }
  bool operator==(const LibraryFile&) const = default;
};

struct LibraryListing {
  std::string root;
  std::vector<LibraryEntry> entries;
  std::vector<std::string> folders;
  // Nothing in the record derives this from the lists, so code that leaves something out of a
  // listing has to set it.
  bool truncated = false;

  static constexpr std::string_view kRecordName = "LibraryListing";
  static constexpr auto record_fields() {
    return std::tuple{record::required("root", &LibraryListing::root),
                      record::required("entries", &LibraryListing::entries),
                      record::required("folders", &LibraryListing::folders),
                      record::required("truncated", &LibraryListing::truncated)};
  }
  bool operator==(const LibraryListing&) const = default;
};

// ------------------------------------------------------------- history --

struct HistoryParam {
  std::string name;
  std::string type;  // the front end's type tag; empty when it sent none
  // The member is an optional, yet its field is declared defaulted, as the one for `type` is.
  // Changing the helper can change how a missing value is read or written.
  std::optional<std::string> value;

  static constexpr std::string_view kRecordName = "HistoryParam";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &HistoryParam::name), record::defaulted("type", &HistoryParam::type),
                      record::defaulted("value", &HistoryParam::value)};
  }
  bool operator==(const HistoryParam&) const = default;
};

// One run of a statement. `params` tells "ran without parameters" (absent,
// key left out) from an empty parameter list.
struct HistoryEntry {
  std::string connection_id;
  std::string sql;
  // Keep both times 64 bits wide: a 32-bit count of milliseconds runs over in less than 50 days.
  std::int64_t started_at_ms = 0;
  std::int64_t duration_ms = 0;
  std::string status;
  // Absent and 0 are different answers, also to operator==: 0 is a known count of no rows.
  std::optional<std::int64_t> row_count;
  std::optional<std::string> error;
  // Three states: no value, an empty list and a filled one. Code that replaces a missing list by
  // an empty one merges the first two and loses what the record tells apart.
  std::optional<std::vector<HistoryParam>> params;

  static constexpr std::string_view kRecordName = "HistoryEntry";
  static constexpr auto record_fields() {
    // The order of this tuple fixes the indexes that match_history_entry_field returns: `status`
    // is 4, `params` is 7. A field put in before the end shifts those after it, so code that works
    // by index has to change with it.
    return std::tuple{record::required("connectionId", &HistoryEntry::connection_id),
                      record::required("sql", &HistoryEntry::sql),
                      record::required("startedAtMs", &HistoryEntry::started_at_ms),
                      record::required("durationMs", &HistoryEntry::duration_ms),
                      record::required("status", &HistoryEntry::status),
                      record::optional("rowCount", &HistoryEntry::row_count),
                      record::optional("error", &HistoryEntry::error),
                      record::omitted("params", &HistoryEntry::params)};
  }
  bool operator==(const HistoryEntry&) const = default;
};

// The history's one setting, as "settings.json" of the history folder holds
// it; the store, not the reader, holds it within its bounds.
struct HistorySettings {
  // A default-constructed object holds 90. The type admits 0 up to 4294967295, so a number fresh
  // from the reader may lie outside the store's bounds.
  std::uint32_t retention_days = 90;

  static constexpr std::string_view kRecordName = "HistorySettings";
  static constexpr auto record_fields() {
    return std::tuple{record::required("retentionDays", &HistorySettings::retention_days)};
  }
  bool operator==(const HistorySettings&) const = default;
};

// One page of results with the size of the whole. `total` may exceed entries.size(): a page of 50
// entries out of 120 matches carries 120, so the number of pages must come from `total`.
struct HistoryPage {
  std::vector<HistoryEntry> entries;
  std::uint64_t total = 0;  // matches over all pages

  static constexpr std::string_view kRecordName = "HistoryPage";
  static constexpr auto record_fields() {
    return std::tuple{record::required("entries", &HistoryPage::entries),
                      record::required("total", &HistoryPage::total)};
  }
  bool operator==(const HistoryPage&) const = default;
};

// ---------------------------------------------------- dialogs, windows --

struct SaveFilter {
  std::string name;
  // Nothing here strips a dot, so a caller passes csv and not .csv.
  std::vector<std::string> extensions;  // without the dot

  static constexpr std::string_view kRecordName = "SaveFilter";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &SaveFilter::name),
                      record::required("extensions", &SaveFilter::extensions)};
  }
  bool operator==(const SaveFilter&) const = default;
};

// None of the three fields is declared required. A default-constructed value has no title, no
// default path and an empty filter list.
struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<SaveFilter> filters;

  static constexpr std::string_view kRecordName = "SaveDialogOptions";
  static constexpr auto record_fields() {
    return std::tuple{record::optional("title", &SaveDialogOptions::title),
                      record::optional("defaultPath", &SaveDialogOptions::default_path),
                      record::defaulted("filters", &SaveDialogOptions::filters)};
  }
  bool operator==(const SaveDialogOptions&) const = default;
};

// Logical pixels: outer position, inner size.
struct WindowBounds {
  // The position is that of the outer frame while the size measures the inside, so x + width is
  // not the outer right edge. Fractions are legal: 1001 physical pixels at scale 2 are 500.5
  // logical ones.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static constexpr std::string_view kRecordName = "WindowBounds";
  static constexpr auto record_fields() {
    return std::tuple{record::required("x", &WindowBounds::x), record::required("y", &WindowBounds::y),
                      record::required("width", &WindowBounds::width),
                      record::required("height", &WindowBounds::height)};
  }
  // An exact comparison of doubles: a tiny rounding difference makes two bounds unequal, and
  // bounds holding a NaN are unequal even to themselves.
  bool operator==(const WindowBounds&) const = default;
};

// ----------------------------------------------------------- assistant --

struct FileAttachment {
  std::string name;
  // Still encoded: 10 bytes of a file make 16 characters here, padding included. The member is a
  // plain string, so its type does not hold the content to base64, and decoding can still fail.
  std::string data;  // standard base64

  static constexpr std::string_view kRecordName = "FileAttachment";
  static constexpr auto record_fields() {
    return std::tuple{record::required("name", &FileAttachment::name), record::required("data", &FileAttachment::data)};
  }
  bool operator==(const FileAttachment&) const = default;
};

// The state kept with a saved conversation for the outside agent. Every field but `version` is
// declared required, so a new member needs thought about sessions saved before it existed.
struct ClaudeSession {
  std::string session_id;
  bool started = false;
  std::string system;
  std::optional<ServerVersion> version;
  std::string model;

  static constexpr std::string_view kRecordName = "ClaudeSession";
  static constexpr auto record_fields() {
    return std::tuple{
        record::required("sessionId", &ClaudeSession::session_id), record::required("started", &ClaudeSession::started),
        record::required("system", &ClaudeSession::system), record::optional("version", &ClaudeSession::version),
        record::required("model", &ClaudeSession::model)};
  }
  bool operator==(const ClaudeSession&) const = default;
};

// ------------------------------------------------- readers and writers --

inline Expected<LibraryHeader, std::string> read_library_header(const nlohmann::json& value) {
  // An nlohmann object holds each key once, so a key repeated in the original text can no longer
  // be noticed by the readers that take a value. Those that take text start from the raw bytes.
  return record::read_value<LibraryHeader>(value);
}
inline Expected<HeaderParam, std::string> read_header_param(const nlohmann::json& value) {
  return record::read_value<HeaderParam>(value);
}
inline Expected<SaveDialogOptions, std::string> read_save_dialog_options(const nlohmann::json& value) {
  return record::read_value<SaveDialogOptions>(value);
}
inline Expected<SaveFilter, std::string> read_save_filter(const nlohmann::json& value) {
  return record::read_value<SaveFilter>(value);
}
inline Expected<WindowBounds, std::string> read_window_bounds(const nlohmann::json& value) {
  return record::read_value<WindowBounds>(value);
}
inline Expected<FileAttachment, std::string> read_file_attachment(const nlohmann::json& value) {
  return record::read_value<FileAttachment>(value);
}
inline Expected<ClaudeSession, std::string> read_claude_session_value(const nlohmann::json& value) {
  return record::read_value<ClaudeSession>(value);
}
// The caller falls back to the default settings on any error.
inline Expected<LibrarySettings, std::string> read_library_settings(std::string_view text) {
  return record::read_text<LibrarySettings>(text);
}

// `connectionId` is 0 ... `params` 7; other keys are skipped.
constexpr std::optional<std::size_t> match_history_entry_field(std::string_view key) {
  // The index is the position in HistoryEntry::record_fields(), so "sql" gives 1. An unknown key
  // gives no index, which a caller must test before using the result.
  return field_index<HistoryEntry>(key);
}

// These records hold no paths, so their writers cannot fail.
inline std::string serialize_history_param(const HistoryParam& param) { return *record::to_compact_json(param); }
// A line break inside `sql` is escaped in a JSON string, so a compact entry fits on one line of a
// history file.
inline std::string serialize_history_entry(const HistoryEntry& entry) { return *record::to_compact_json(entry); }
// Gives an object with `entries` and `total`, whereas serialize_history_list gives a bare array
// without a total; the two are not interchangeable for whoever reads them.
inline std::string serialize_history_page_reply(const HistoryPage& page) { return *record::to_compact_json(page); }
inline std::string serialize_history_list(const std::vector<HistoryEntry>& entries) {
  return *record::to_compact_json(entries);
}
inline std::string serialize_history_settings(const HistorySettings& settings) {
  return *record::to_compact_json(settings);
}
inline Expected<HistorySettings, std::string> read_history_settings(std::string_view text) {
  return record::read_text<HistorySettings>(text);
}
// One JSON line of a history file, or an element of a legacy array.
inline Expected<HistoryEntry, std::string> read_history_entry_text(std::string_view text) {
  return record::read_text<HistoryEntry>(text);
}
// For an entry that is already parsed; a line still in text form goes to read_history_entry_text
// without a parse of its own first.
inline Expected<HistoryEntry, std::string> read_history_entry(const nlohmann::json& value) {
  return record::read_value<HistoryEntry>(value);
}
inline Expected<std::vector<HistoryEntry>, std::string> read_history_entry_array(std::string_view text) {
  // One result stands for the whole array: either all entries or an error. A caller that wants to
  // keep the good elements of a damaged array has to read them one at a time.
  return record::read_text<std::vector<HistoryEntry>>(text);
}

}  // namespace pelmar
