// app_dirs.h: where the program keeps its files on Linux.
// Every lookup reads the environment afresh and touches no file except where it says so;
// nothing here creates a folder. Failures carry a message that names what was missing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::app_dirs {

// The application identifier, and the name of its data folder.
inline constexpr std::string_view kAppIdentifier = "com.velmora.desktop";

// The roaming application data folder: ${XDG_DATA_HOME:-$HOME/.local/share}/com.velmora.desktop.
// An empty or relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
// Fails when there is neither a usable XDG_DATA_HOME nor a non-empty HOME.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The local application data folder. On Linux it is the same folder as app_data_dir(); the
// two sets of contents do not clash.
std::expected<std::filesystem::path, std::string> app_local_data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR from ${XDG_CONFIG_HOME:-$HOME/.config}/
// user-dirs.dirs (reads that file) with "$HOME" expanded, else $HOME/Downloads.
// Fails when it needs HOME and HOME is not set.
std::expected<std::filesystem::path, std::string> downloads_dir();

// The temporary folder: std::filesystem::temp_directory_path() (TMPDIR and the like, else /tmp).
std::expected<std::filesystem::path, std::string> temp_dir();

// The folder holding the running program (from /proc/self/exe); resources/ lies beside it.
std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace velmora::app_dirs
