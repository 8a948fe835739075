#include "pdf_runs/lang_keys_made.h"

#include <atomic>
#include <string>
#include <string_view>

// The mangled LangKey::sanitize_lang_key; CMakeLists.txt wraps the same name. Should its
// signature change, the link fails on the __real_ name rather than the count going quiet.
#define VELMORA_KEY_SYMBOL \
  _ZN7velmora9pdf_pages7LangKey17sanitize_lang_keyB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE
#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

namespace {
std::atomic<std::uint64_t> keys_made{0};
}  // namespace

extern "C" std::string VELMORA_CONCAT(__real_, VELMORA_KEY_SYMBOL)(std::string_view target_lang);
extern "C" std::string VELMORA_CONCAT(__wrap_, VELMORA_KEY_SYMBOL)(std::string_view target_lang) {
  keys_made.fetch_add(1, std::memory_order_relaxed);
  return VELMORA_CONCAT(__real_, VELMORA_KEY_SYMBOL)(target_lang);
}

namespace velmora::pdf_runs::testing_support {

std::uint64_t lang_keys_made() { return keys_made.load(std::memory_order_relaxed); }

}  // namespace velmora::pdf_runs::testing_support
