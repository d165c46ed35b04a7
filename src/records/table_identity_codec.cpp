#include "records/table_identity.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(DbObject);
PELMAR_RECORD_READER(DependencyRef);
PELMAR_RECORD_WRITER(DependencyRef);
PELMAR_RECORD_READER(NewTable);
PELMAR_RECORD_READER(ObjectKind);
PELMAR_RECORD_CODEC(TableInfo);
PELMAR_RECORD_READER(std::optional<NewTable>);
PELMAR_RECORD_READER(std::optional<TableInfo>);
PELMAR_RECORD_WRITER(std::vector<TableInfo>);
PELMAR_RECORD_WRITER(std::vector<DbObject>);

}  // namespace pelmar
