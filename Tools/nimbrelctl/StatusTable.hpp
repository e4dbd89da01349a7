// The status as a person reads it: the decision and its readings, then one row per fan.
#pragma once

#include <string>

#include "Shared/Model/FanStatus.hpp"

namespace nimbrelctl {

// Several lines, each ending in a line feed.
std::string statusTable(const nimbrel::FanStatus& status);

}  // namespace nimbrelctl
