// Walks the whole hash chain against "head.json" and lists every problem,
// located by month file and line. Writes nothing and takes no lock.
#pragma once

#include <filesystem>
#include <optional>

#include "audit/audit_records.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

// An error only when the folder can't be listed or a month file can't be
// read (the error names the file); a line that isn't UTF-8 is a problem of
// that line.
// `kept` is the head kept outside the folder (HeadKeeper), when there is one:
// the log must hold that record unchanged and nothing after it but the
// record kept as pending and, when a horizon was kept, linked records up to it.
Result<VerifyReport> verify_audit_chain(const std::filesystem::path& folder,
                                        const std::optional<KeptHead>& kept = std::nullopt);

}  // namespace pelmar::audit
