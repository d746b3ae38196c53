#include "route_table.hpp"

#include "server/console.hpp"

namespace parley {

int RunService() {
  console::Flush();
  return 1;
}

}  // namespace parley
