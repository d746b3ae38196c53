#include "base/open_file_limit.hpp"
#include "service.hpp"

int main() {
  // Every connection takes a descriptor: allow as many as the system does.
  base::RaiseOpenFileLimit();
  parley::RunService();
}
