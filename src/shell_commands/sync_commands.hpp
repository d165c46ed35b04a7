// The bodies of the small synchronous commands of the application shell:
// writing a file chosen in the Save dialog, remembering a file in the
// file-access scope, telling a document window what it shows, and setting
// the query options.
#pragma once

#include <string_view>

#include "dispatch/app_handle.hpp"
#include "dispatch/command.hpp"
#include "errors/app_error.hpp"
#include "records/query_records.hpp"
#include "shell_commands/doc_windows.hpp"
#include "shell_commands/grants.hpp"
#include "shell_commands/query_options_state.hpp"

namespace pelmar {

// Takes the save grant of `path`, then writes the text's bytes unchanged.
Result<void> write_granted_text(SaveGrants& grants, std::string_view path, std::string_view contents);
// Decodes `data` (the part after the first ";base64," when there is one)
// before the grant is looked at, then takes the grant and writes the bytes.
Result<void> write_granted_base64(SaveGrants& grants, std::string_view path, std::string_view data);
// Adds the single file to the shell's persisted file-access scope; reads no
// grant.
Result<void> allow_remembered_file(AppHandle& application, std::string_view path);
// A copy of the calling window's document; the entry stays for a reload.
Result<DocEntry> doc_window_content(const CallingWindow& window, const DocWindows& docs);
Result<void> set_query_options(const QueryOptions& options, QueryOptionsState& state);

}  // namespace pelmar
