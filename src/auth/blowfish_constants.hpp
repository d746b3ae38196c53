// The Blowfish state that every bcrypt hash starts from.
#pragma once

#include <array>
#include <cstdint>

namespace auth {

struct BlowfishState {
  std::array<std::uint32_t, 18> p;                  // the P-array: the subkeys
  std::array<std::array<std::uint32_t, 256>, 4> s;  // the four S-boxes
};

// The digits of pi, as Blowfish defines its initial state.
extern const BlowfishState kBlowfishInitialState;

}  // namespace auth
