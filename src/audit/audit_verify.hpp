// Walks the whole hash chain against "head.json" and lists every problem,
// located by month file and line. Writes nothing and takes no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "audit/audit_chain.hpp"

#include "audit/audit_records.hpp"
#include "errors/app_error.hpp"

namespace pelmar::audit {

// An error only when the folder can't be listed or a month file can't be
// read (the error names the file); a line that isn't UTF-8 is a problem of
// that line.
// `kept` is the head kept outside the folder (HeadKeeper), when there is one:
// the log must hold that record unchanged, and what follows it must be
// sealed (or be the record kept as pending by an earlier version). `key`
// checks the sealed records; without it their seals go unchecked, which is
// a problem of its own, `no_key` saying why.
struct VerifyKey {
  std::optional<AuditKey> key;
  std::string no_key = "the keyring holds none";
};
Result<VerifyReport> verify_audit_chain(const std::filesystem::path& folder,
                                        const std::optional<KeptHead>& kept = std::nullopt, const VerifyKey& key = {});

}  // namespace pelmar::audit
