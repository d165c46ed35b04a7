// Shapes of the text the agent reads. The application's own tags wrap text
// the agent must read as data; only the application may open and close such
// a block, so every look-alike of the block's tag inside the text is
// replaced before it is wrapped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar {

// Every `<tag`, `</tag`, `< / TAG x=1` (any case, with or without its
// closing ">") becomes "[{tag} tag removed]".
std::string remove_block_tags(std::string_view text, std::string_view tag);

// The text unchanged up to `limit` characters; else its first `limit`
// characters and "… (+{} chars)" with the number cut off.
std::string clip_chars(std::string_view text, std::size_t limit);

}  // namespace pelmar
