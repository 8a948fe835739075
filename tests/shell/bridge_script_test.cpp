/*
 * Checks the text of the generated bridge scripts without running them.
 */
#include "shell/bridge_script.h"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

TEST(BridgeScript, EmbedsLabelAndKeyAsJsonStringsAndOnlyRunsOnOurOrigin) {
  std::string s = bridge_script("main\"</script>", "k3y");
  // The quote in the label is escaped with a backslash, so it cannot end the string literal early.
  EXPECT_NE(s.find("const label = \"main\\\"</script>\";"), std::string::npos) << s;
  EXPECT_NE(s.find("const key = \"k3y\";"), std::string::npos);
  EXPECT_NE(s.find("location.protocol !== \"velmora:\""), std::string::npos);
  EXPECT_NE(s.find("\"ipc://localhost/\""), std::string::npos);
  EXPECT_NE(s.find("__VELMORA_BRIDGE__"), std::string::npos);
}

TEST(BridgeScript, EmitCallsTheListenersWithTheJsonPayload) {
  // The payload is already JSON text and goes in as it is. The && guard makes the call do nothing
  // where the bridge object is missing.
  EXPECT_EQ(emit_script("velmora-menu-event", "\"preferences\""),
            "window.__VELMORA_BRIDGE__ && window.__VELMORA_BRIDGE__.__emit(\"velmora-menu-event\", \"preferences\");");
}

}  // namespace
}  // namespace velmora::shell
