/*
 * Lists which JSON directions are provided for each catalog type: some are only read, some only
 * written, and SqlEngine and TypeOverride go both ways. Maps, optionals and vectors have entries
 * of their own beside those of their element types.
 */
#include "records/catalog_details.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(ColumnBrief);
PELMAR_RECORD_VALUE(ColumnBrief);
PELMAR_RECORD_READER(DdlOpName);
PELMAR_RECORD_WRITER(EnumValues);
PELMAR_RECORD_READER(FilterOp);
PELMAR_RECORD_WRITER(ReferencingCount);
PELMAR_RECORD_READER(SqlEngine);
PELMAR_RECORD_WRITER(SqlEngine);
PELMAR_RECORD_WRITER(TableComments);
PELMAR_RECORD_READER(TypeOverride);
PELMAR_RECORD_WRITER(TypeOverride);
PELMAR_RECORD_WRITER(std::map<std::string, EnumValues>);
PELMAR_RECORD_WRITER(std::optional<SqlEngine>);
PELMAR_RECORD_WRITER(std::vector<ReferencingCount>);
PELMAR_RECORD_WRITER(std::vector<TableComments>);
PELMAR_RECORD_READER(std::vector<TypeOverride>);
PELMAR_RECORD_WRITER(std::vector<TypeOverride>);

}  // namespace pelmar
