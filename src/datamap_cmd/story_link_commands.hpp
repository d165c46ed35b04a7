// The story-map commands that go to the database: checking one link of a
// stored map against the data, and picking a real row of a table to follow.
// They take the data-map commands' connection, map, gate and link check.
#pragma once

#include <vector>

#include "dispatch/command.hpp"

namespace pelmar {

std::vector<CommandSpec> story_link_commands();

}  // namespace pelmar
