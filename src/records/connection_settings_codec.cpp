#include "records/connection_settings.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(SessionDefaults);
PELMAR_RECORD_CODEC(SshConfig);
PELMAR_RECORD_CODEC(TlsConfig);
PELMAR_RECORD_READER(std::optional<SshAuthKind>);
PELMAR_RECORD_READER(std::optional<SshConfig>);
PELMAR_RECORD_READER(std::optional<TlsConfig>);

}  // namespace pelmar
