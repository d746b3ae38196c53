#include "route_table.hpp"
#include "server/open_file_limit.hpp"

int main() {
  // Every connection takes a descriptor: allow as many as the system does.
  server::RaiseOpenFileLimit();
  parley::RunService();
}
