// lang_keys_made.h: how many language keys (pdf_pages::LangKey) this test program has made.
// Counted through a link seam, not by the code under test: the program is linked with --wrap on
// LangKey's key function, whose wrapper here counts and calls the real one.
#pragma once

#include <cstdint>

namespace velmora::pdf_runs::testing_support {

std::uint64_t lang_keys_made();

}  // namespace velmora::pdf_runs::testing_support
