// runtime_pack.h: the runtime pack step of an installation: the archive from a local file, the
// pack's sources or the user's Downloads folder, checked by size and SHA-256, unpacked into a
// staging sibling of the runtime folder, checked and recorded there, and only then moved into
// place, so a pack that fails never counts as installed.
#pragma once

#include <expected>
#include <string>

#include "managed_rwkv/model_install.h"

namespace velmora::managed_rwkv {

// Nothing, or the error text that ends the installation (progress marked cancelled only at the
// cancel points; other failures are marked by the install command).
[[nodiscard]] std::expected<void, std::string> install_windows_runtime_pack(const InstallRun& run);

// "404 Not Found"; "<unknown status code>" in place of the phrase for a code without one.
std::string status_with_reason(std::uint16_t status);

}  // namespace velmora::managed_rwkv
