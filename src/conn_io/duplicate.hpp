// Duplicating a saved connection: a copy under a fresh id and a free name,
// together with its secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credential_store.hpp"
#include "errors/app_error.hpp"
#include "records/connection_config.hpp"

namespace pelmar {

// "<name> copy", else "<name> copy 2", "<name> copy 3", …: the first that no
// saved profile has, compared in lower case.
std::string free_copy_name(std::string_view name, const std::vector<ConnectionConfig>& saved);

// Copies the profile and its password and SSH secret, then appends the copy
// to the file. When copying a secret or writing the file fails, the secrets
// already saved under the new id are deleted again and the file is left as
// it was. The caller holds the connections-file lock for the whole call.
Result<ConnectionConfig> duplicate_saved_connection(const std::filesystem::path& file, std::string_view id,
                                                    CredentialStore& credentials);

}  // namespace pelmar
