// echo.h: how much of an outside text a message repeats back.
//
// A message that names what it refuses (a path, a kind, a command name, a value of the wrong
// type) shows the text up to kEchoChars characters and "…" in place of the rest: a 10 MB path
// given as an export target must not come back whole in the answer, the log and the view.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kEchoChars = 200;

// `outside` when it has at most kEchoChars characters (Unicode scalar values; a byte that is
// not UTF-8 counts as one), else its first kEchoChars characters followed by "…". Never cuts a
// character in two.
std::string echo(std::string_view outside);

}  // namespace velmora
