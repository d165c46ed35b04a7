/*
 * Names, with one macro line per type and form, the table structure records that get an entry
 * point for reading, writing or conversion to a JSON value. IncomingForeignKey has no reader line,
 * matching its write-only role.
 */
#include "records/table_structure.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(ConstraintKind);
PELMAR_RECORD_WRITER(IncomingForeignKey);
PELMAR_RECORD_VALUE(IncomingForeignKey);
PELMAR_RECORD_READER(IndexMember);
PELMAR_RECORD_CODEC(StructColumn);
PELMAR_RECORD_READER(StructConstraint);
PELMAR_RECORD_WRITER(StructConstraint);
PELMAR_RECORD_READER(StructForeignKey);
PELMAR_RECORD_WRITER(StructForeignKey);
PELMAR_RECORD_READER(StructIndex);
PELMAR_RECORD_WRITER(StructIndex);
PELMAR_RECORD_CODEC(StructTrigger);
PELMAR_RECORD_CODEC(TableStructure);
PELMAR_RECORD_WRITER(std::vector<IncomingForeignKey>);

}  // namespace pelmar
