/*
 * Binds the record types to the JSON codec and gives other units plain functions and entry points
 * for it. The conversions take their keys and order from each type's record_fields, so a change
 * there changes the JSON with no edit here.
 */
#include "records/datamap_requests.hpp"

#include "records/record_codec.hpp"

namespace pelmar {

bool FollowStart::operator==(const FollowStart&) const = default;

Expected<FollowOptions, std::string> read_follow_options(const nlohmann::json& value) {
  // Null is answered before the struct reader runs and leaves all three options absent. Any other
  // non-object, such as 5, goes on and comes back as the reader's error.
  if (value.is_null()) return FollowOptions{};
  return record::read_value<FollowOptions>(value);
}

std::string serialize_virtual_fk(const VirtualFk& link) { return *record::to_compact_json(link); }
std::string serialize_virtual_fk_pretty(const VirtualFk& link) { return *record::to_file_json(link); }

nlohmann::json pii_category_value(PiiCategory category) { return record::to_json_value(category); }
nlohmann::json pii_confidence_value(PiiConfidence confidence) { return record::to_json_value(confidence); }

}  // namespace pelmar

// Entry points for the callers that see only records/record_io.hpp.
namespace pelmar {

// The options have only a reader entry point, as they travel inward.
PELMAR_RECORD_READER(FollowOptions);
PELMAR_RECORD_WRITER(FollowQuery);
PELMAR_RECORD_CODEC(FollowStart);
PELMAR_RECORD_CODEC(FollowedTable);
PELMAR_RECORD_CODEC(FollowResult);
PELMAR_RECORD_CODEC(JoinPath);
PELMAR_RECORD_CODEC(LinkCheckReply);
PELMAR_RECORD_CODEC(LinkMeasure);
PELMAR_RECORD_WRITER(LinkStatus);
PELMAR_RECORD_CODEC(MapColumnInfo);
PELMAR_RECORD_WRITER(Neighbor);
PELMAR_RECORD_CODEC(ObjectImpact);
PELMAR_RECORD_WRITER(PathHop);
PELMAR_RECORD_CODEC(PiiFinding);
PELMAR_RECORD_CODEC(StoryWindowTarget);
PELMAR_RECORD_CODEC(SubjectResult);
PELMAR_RECORD_CODEC(TouchEntry);
PELMAR_RECORD_CODEC(VfkReference);
PELMAR_RECORD_CODEC(VirtualFk);
PELMAR_RECORD_CODEC(std::vector<std::pair<VirtualFk, LinkStatus>>);

}  // namespace pelmar
