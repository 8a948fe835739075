// sanitized_build.h: whether this test program (and so the program it drives) was built with
// the address sanitizer. Its shadow memory, red zones and quarantine of freed blocks add to a
// process's resident memory what the plain build's figures never held, so a check of an
// absolute figure of an instrumented process takes another form there. Uninstrumented
// processes (WebKit's own) and every relative figure keep the same bound in both builds.
#pragma once

namespace velmora::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace velmora::test
