// The machine every platform call of the stand-in goes to: the installed one, or else the simulator
// program reached over its socket on first use, or else a Mac without services.
#pragma once

#include <memory>

#include "standin/Machine.hpp"

namespace standin {

std::shared_ptr<Machine> currentMachine();

}  // namespace standin
