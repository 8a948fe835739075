// asset_scope.h: which local files the asset protocol may serve: regular files at any depth
// below the jobs folder of the roaming data folder ("$APPDATA/jobs/**/*").
// The requested path is resolved first (symbolic links and ".." followed), so neither a link
// inside the jobs folder nor a ".." can reach a file outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::shell {

// The resolved file for a percent-encoded absolute path, or the refusal text.
std::expected<std::filesystem::path, std::string> resolve_asset_path(std::string_view encoded_path,
                                                                     const std::filesystem::path& app_data_dir);

}  // namespace velmora::shell
