// shared_states.h: builds the shared state objects, which only the composition root knows how
// to make. Each subsystem defines its states and their keys; a new state is made and put here.
#pragma once

#include "commands/state_store.h"

namespace velmora::app {

// Builds every shared state in start-up order and puts each under its subsystem's key.
commands::StateStore make_shared_states();

}  // namespace velmora::app
