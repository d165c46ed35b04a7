#include "records/window_notices.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_CODEC(WindowNoticeList);

}  // namespace pelmar
