// Walks the whole hash chain against "head.json" and lists every problem,
// located by month file and line. Writes nothing and takes no lock.
#pragma once

#include <filesystem>

#include "audit/audit_records.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

// An error only when the folder can't be listed or a month file can't be
// read (the error names the file); a line that isn't UTF-8 is a problem of
// that line.
Result<VerifyReport> verify_audit_chain(const std::filesystem::path& folder);

}  // namespace pelmar::audit
