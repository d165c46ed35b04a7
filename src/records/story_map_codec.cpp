/*
 * Gives the story map records their entry points by direction: the drawing tool's input types get
 * readers only, the list of summaries only a writer, and files, maps and single summaries a full
 * codec.
 */
#include "records/story_map.hpp"

#include "records/record_codec.hpp"

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

PELMAR_RECORD_READER(Finding);
PELMAR_RECORD_READER(Lane);
PELMAR_RECORD_READER(MapIn);
PELMAR_RECORD_READER(LaneIn);
PELMAR_RECORD_READER(TableIn);
PELMAR_RECORD_READER(FindingIn);
PELMAR_RECORD_READER(StepIn);
PELMAR_RECORD_READER(MapLink);
PELMAR_RECORD_WRITER(MapLink);
PELMAR_RECORD_READER(MapTable);
PELMAR_RECORD_WRITER(MapTable);
PELMAR_RECORD_READER(Step);
PELMAR_RECORD_CODEC(StoryFile);
PELMAR_RECORD_CODEC(StoryMap);
PELMAR_RECORD_CODEC(StoryMapSummary);
PELMAR_RECORD_WRITER(std::vector<StoryMapSummary>);

}  // namespace pelmar
