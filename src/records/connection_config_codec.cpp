#include "records/connection_config.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(ConnectionConfig);
PELMAR_RECORD_WRITER(ConnectionImportItem);
PELMAR_RECORD_WRITER(ConnectionImportPreview);
PELMAR_RECORD_READER(ConnectionsFile);
PELMAR_RECORD_WRITER(ConnectionsFile);
PELMAR_RECORD_READER(Engine);
PELMAR_RECORD_READER(EnvColor);
PELMAR_RECORD_READER(std::optional<Engine>);
PELMAR_RECORD_READER(std::vector<ConnectionConfig>);
PELMAR_RECORD_WRITER(std::vector<ConnectionConfig>);

}  // namespace pelmar
