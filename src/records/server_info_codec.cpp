/*
 * Names the server-info types, and the lists and optionals of them, that can be written as text,
 * read from text or turned into a JSON value. Reading is limited to ServerVersion and its
 * optional, the value form to SessionActivity and TopQuery.
 */
#include "records/server_info.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(DatabaseSize);
PELMAR_RECORD_WRITER(IndexUsage);
PELMAR_RECORD_WRITER(ReplicaLink);
PELMAR_RECORD_WRITER(ReplicationStatus);
PELMAR_RECORD_WRITER(ServerInfo);
PELMAR_RECORD_WRITER(ServerSession);
PELMAR_RECORD_WRITER(ServerSetting);
PELMAR_RECORD_READER(ServerVersion);
PELMAR_RECORD_WRITER(ServerVersion);
PELMAR_RECORD_WRITER(SessionActivity);
PELMAR_RECORD_VALUE(SessionActivity);
PELMAR_RECORD_WRITER(std::vector<SessionActivity>);
PELMAR_RECORD_WRITER(TableStats);
PELMAR_RECORD_WRITER(TopQuery);
PELMAR_RECORD_VALUE(TopQuery);
// Reads a bare `null` as an absent version, which the plain ServerVersion reader has no way to
// express.
PELMAR_RECORD_READER(std::optional<ServerVersion>);
PELMAR_RECORD_WRITER(std::optional<TableStats>);
PELMAR_RECORD_WRITER(std::vector<DatabaseSize>);
PELMAR_RECORD_WRITER(std::vector<ServerSession>);

}  // namespace pelmar
