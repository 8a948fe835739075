// bridge_script.h: the script the shell injects into every page of its own origin. It defines
// `window.__VELMORA_BRIDGE__` with `invoke(command, args)`, `listen(event, handler)` and the
// window's label. An invocation is one POST to the `ipc` scheme carrying the per-process invoke
// key; the answer is JSON (status 200), bytes (an ArrayBuffer, status 200 with
// application/octet-stream) or a command's failure (status 400, the JSON object {code, message,
// detail?} of commands/command_error.h), which the promise rejects with. An invocation the shell
// drops (status 403) rejects with its plain text.
#pragma once

#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";

// `label` and `invoke_key` are embedded as JSON strings.
std::string bridge_script(std::string_view label, std::string_view invoke_key);

// The call that hands one event to a page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace velmora::shell
