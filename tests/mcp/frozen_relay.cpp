// The engines' frozen-server relay as a program, for the Node tests: prints
// the port it listens on, then freezes on the line "freeze", thaws on "thaw",
// and ends at the end of its input.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tunnel/test_servers.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: frozen_relay <target host> <target port>\n";
    return 2;
  }
  pelmar::tunnel_test::TcpRelay relay(argv[1], static_cast<std::uint16_t>(std::stoul(argv[2])));
  std::cout << relay.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "freeze") relay.freeze();
    if (line == "thaw") relay.thaw();
    std::cout << line << std::endl;
  }
  // Sockets a frozen pump still waits on are dropped, not drained.
  std::quick_exit(0);
}
