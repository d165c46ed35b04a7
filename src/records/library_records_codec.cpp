/*
 * Names the library, history and session types to the record macros, one line for each type and
 * direction. A type listed under the codec macro has no reader or writer line as well; the others
 * are listed by direction, so some have only one.
 */
#include "records/library_records.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(ClaudeSession);
PELMAR_RECORD_CODEC(FileAttachment);
PELMAR_RECORD_READER(std::vector<FileAttachment>);
PELMAR_RECORD_READER(HeaderParam);
// HistoryEntry's writer is a separate line below, as are those of its vector and HistoryParam.
PELMAR_RECORD_READER(HistoryEntry);
PELMAR_RECORD_READER(std::vector<HistoryEntry>);
PELMAR_RECORD_WRITER(std::vector<HistoryEntry>);
PELMAR_RECORD_CODEC(HistorySettings);
PELMAR_RECORD_WRITER(HistoryEntry);
PELMAR_RECORD_CODEC(HistoryPage);
PELMAR_RECORD_READER(HistoryParam);
PELMAR_RECORD_WRITER(HistoryParam);
PELMAR_RECORD_CODEC(LibraryHeader);
PELMAR_RECORD_CODEC(LibraryRoot);
PELMAR_RECORD_CODEC(LibraryEntry);
PELMAR_RECORD_CODEC(LibraryFile);
PELMAR_RECORD_CODEC(LibraryListing);
PELMAR_RECORD_WRITER(std::optional<LibraryRoot>);
PELMAR_RECORD_READER(LibrarySettings);
PELMAR_RECORD_WRITER(LibrarySettings);
PELMAR_RECORD_CODEC(SaveDialogOptions);
PELMAR_RECORD_CODEC(WindowBounds);
PELMAR_RECORD_READER(std::optional<std::vector<HistoryParam>>);

}  // namespace pelmar
