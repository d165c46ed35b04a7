/*
 * Passes the whole command line, program name included, to main_entry.
 */
#include <string>
#include <vector>

#include "lib/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return pelmar::main_entry(arguments);
}
