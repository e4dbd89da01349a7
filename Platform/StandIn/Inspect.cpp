// Starts a new count for tests across both registries (standin/Inspect.hpp).
#include "standin/Inspect.hpp"

#include "CFObject.hpp"
#include "HandleTable.hpp"

namespace standin {

void resetInspection() {
  cf::resetCounts();
  resetHandleCounts();
}

}  // namespace standin
