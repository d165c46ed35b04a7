// The application's own tags around text the agent must read as data. Only
// the application may open and close such a block, so every look-alike of
// the block's tag inside the text is replaced before it is wrapped.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

// Every `<tag`, `</tag`, `< / TAG x=1` (any case, with or without its
// closing ">") becomes "[{tag} tag removed]".
std::string remove_block_tags(std::string_view text, std::string_view tag);

}  // namespace pelmar
