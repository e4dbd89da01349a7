// What a fuzz target does when a property it checks does not hold: stop at once, so libFuzzer keeps
// the input that broke it.
#pragma once

#include <cstdlib>

namespace nimbrelfuzz {

inline void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

}  // namespace nimbrelfuzz
