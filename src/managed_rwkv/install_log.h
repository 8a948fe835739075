// install_log.h: one diagnostic line of the runtime installation to standard error (the process
// log), written whole in one call so lines of other threads never cut into it.
#pragma once

#include <string>

namespace velmora::managed_rwkv {

void install_log(std::string line);

}  // namespace velmora::managed_rwkv
