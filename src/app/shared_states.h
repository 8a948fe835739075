// shared_states.h: builds the seven shared state objects, which only the composition root
// knows how to make.
#pragma once

#include "commands/app_handle.h"

namespace velmora::app {

// Builds the seven objects in start-up order.
SharedStates make_shared_states();

}  // namespace velmora::app
