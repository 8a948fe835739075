// try.h: early return on a failed std::expected, so the happy path reads straight down.
#pragma once

#include <expected>
#include <utility>

// VELMORA_TRY(expr): when `expr` (a std::expected) holds an error, return that error.
#define VELMORA_TRY(expr)                                             \
  do {                                                                \
    if (auto velmora_try_result_ = (expr); !velmora_try_result_)      \
      return std::unexpected(std::move(velmora_try_result_).error()); \
  } while (0)

#define VELMORA_TRY_CONCAT_INNER(a, b) a##b
#define VELMORA_TRY_CONCAT(a, b) VELMORA_TRY_CONCAT_INNER(a, b)

// VELMORA_TRY_ASSIGN(decl, expr): `decl` (e.g. `auto x`) takes the value of `expr`, or the
// enclosing function returns its error.
#define VELMORA_TRY_ASSIGN(decl, expr) \
  VELMORA_TRY_ASSIGN_IMPL(VELMORA_TRY_CONCAT(velmora_try_tmp_, __LINE__), decl, expr)
#define VELMORA_TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
