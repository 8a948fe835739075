// path_containment.h: whether a path stays inside a folder once its symbolic links are
// followed, as the system would follow them when opening it. A textual check alone lets a link
// (or a chain of links) inside the folder lead anywhere.
//
// The walk looks at the disk at the moment of the call; a link made afterwards is not seen, so
// callers check right before they use the path. No state, no lock; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::paths {

// `path` made absolute (from the working folder) with every link along it resolved, the last
// component's included, and "." and ".." applied where the kernel would apply them: ".." after
// a link goes to the parent of the link's target. A component that does not exist (or names a
// file where a folder would be) is kept as written and the walk goes on over the rest: a ".."
// after it leads back to folders on disk, whose links are followed again. Fails with the
// system's text (for instance for a loop of more than 40 links, a folder that cannot be
// searched, or a link that cannot be read).
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_links(const std::filesystem::path& path);

// True when `candidate` and `root`, both resolved as above, name `root` or something below it
// (`root` itself counts only when `or_equal`). Fails with the system's text when either cannot
// be resolved; readers that only want a yes take `.value_or(false)`, so such a path is refused.
[[nodiscard]] std::expected<bool, std::string> resolves_within(const std::filesystem::path& candidate,
                                                               const std::filesystem::path& root, bool or_equal);

// The first component of `path` below `root`, the last one included, that is a symbolic link
// (by lstat, from `root` down); none when there is no such component, or when the walk meets a
// component that does not exist yet (nothing there to follow). `root` and the folders above it
// are not looked at: they may be links. For files a program keeps in a folder of its own, where
// no link belongs: one lstat per component below `root`, so cheap enough for every open.
// REQUIRES: `path` lies lexically inside `root`.
[[nodiscard]] std::optional<std::filesystem::path> first_link_below(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path);

// first_link_below from the nearest folder named `root_name` along `path` (`path` itself
// included: a store's own top folder, such as "jobs", whose callers know no other root); none
// when no folder along `path` has that name. For a writer that is handed only the target's path.
[[nodiscard]] std::optional<std::filesystem::path> first_link_below_folder_named(const std::filesystem::path& path,
                                                                                 std::string_view root_name);

// The textual comparison: true when the lexically normal form of `path` equals that of
// `folder` (only when `or_equal`) or lies below it, component by component. Nothing on disk is
// looked at.
bool lexically_within(const std::filesystem::path& path, const std::filesystem::path& folder, bool or_equal);

}  // namespace velmora::paths
