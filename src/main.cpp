#include <cstdlib>

#include "route_table.hpp"

int main() { return parley::RunService(); }
