// The first words of one statement of an object script, lower-cased, read
// past comments, quoted strings and quoted names with one set of rules for
// every engine (MySQL's "#" and "/*!" comments, SQL Server's brackets).
// Pure: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// At most `max_words` words in text order: runs of ASCII letters, digits,
// "_" and "$" that start with a letter or "_", ASCII letters lower-cased.
// Never fails.
std::vector<std::string> statement_words(std::string_view statement, std::size_t max_words);

}  // namespace pelmar
