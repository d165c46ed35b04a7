#include "records/query_events.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_WRITER(QueryColumnsEvent);
PELMAR_RECORD_VALUE(QueryColumnsEvent);
PELMAR_RECORD_WRITER(QueryDoneEvent);
PELMAR_RECORD_VALUE(QueryDoneEvent);
PELMAR_RECORD_WRITER(QueryErrorEvent);
PELMAR_RECORD_VALUE(QueryErrorEvent);
PELMAR_RECORD_WRITER(QueryMessageEvent);
PELMAR_RECORD_VALUE(QueryMessageEvent);
PELMAR_RECORD_WRITER(QueryRowsEvent);
PELMAR_RECORD_VALUE(QueryRowsEvent);

}  // namespace pelmar
