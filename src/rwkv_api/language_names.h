// language_names.h: the English names of language codes in the prompts, and the one clean-up
// every text goes through before it enters a prompt or a chat message. Shared by all providers.
// Pure functions with no state; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::rwkv_api {

// The English name of `code`, matched byte for byte ("zh-CN", "en", ...); "English" for a code
// outside the table. The RWKV batch service and the batch-chat provider use this one.
std::string_view language_name(std::string_view code);
// The same table; "Chinese" for a code outside it (the llama.cpp provider).
std::string_view llama_cpp_language_name(std::string_view code);

// A punctuation mark repeated as prose punctuation collapses to its first occurrence, the white
// space inside the run going with the dropped marks. The marks are ! , . : ; ? and their
// full-width forms ！ ， ： ； ？ plus 、 and 。; each repeats only itself. A full-width run always
// collapses; an ASCII run only after a word and before white space or the end ("Hello!! ",
// "why??"), and ":", ";" and three dots or more never do, so no mark of a token changes; a run
// never reaches past a line break, so no line of marks is dropped:
// "'::1'", "fe80::", "b;; esac", "1..2", "f(...)" and an ellipsis stay as written. Code is left as written too:
// inline code spans (`...`) and fenced blocks (``` or ~~~ lines) are copied unchanged.
// Nothing else changes. When nothing collapses the input comes back as it is.
std::string collapse_repeated_punctuation(std::string_view text);
// False when collapse_repeated_punctuation would return the input unchanged.
bool has_repeated_punctuation(std::string_view text);

}  // namespace velmora::rwkv_api
