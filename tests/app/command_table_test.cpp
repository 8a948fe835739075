// The command surface as every subsystem registers it: each row can run, and the front end's
// generated bridge says what the rows say.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/shared_states.h"
#include "commands/command.h"
#include "shared/build_programs.h"

namespace velmora::app {
namespace {

TEST(CommandTable, EveryRowHasAHandlerAndEveryRecordArgumentADecoder) {
  commands::CommandRegistry registry;
  register_all_commands(registry);
  ASSERT_FALSE(registry.rows().empty());
  for (const commands::CommandRow& row : registry.rows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(row.handler);
    EXPECT_TRUE(row.result.type != nullptr || !row.result.text.empty());
    for (const commands::ArgSpec& arg : row.args) {
      EXPECT_EQ(commands::is_record_kind(arg.kind), static_cast<bool>(arg.decoder)) << arg.key;
      EXPECT_EQ(commands::is_record_kind(arg.kind), arg.record != nullptr) << arg.key;
    }
  }
}

// Each subsystem defines its states' keys and start-up builds the objects: a key a row declares
// that start-up does not fill would fail that command on every call.
TEST(CommandTable, StartUpBuildsEveryStateARowDeclares) {
  commands::CommandRegistry registry;
  register_all_commands(registry);
  const commands::StateStore states = make_shared_states();
  for (const commands::CommandRow& row : registry.rows()) {
    for (const commands::StateParam& state : row.states) {
      EXPECT_TRUE(states.has(*state.key))
          << row.name << " takes `" << state.key->type_name() << "` as `" << state.name << "`";
    }
  }
}

// The committed files under frontend/src/bridge/generated against what the generator makes of
// velmora-invoke --describe now; a difference prints the diff and the command that refreshes them.
TEST(CommandTable, GeneratedBridgeIsCurrent) {
  const std::string command =
      std::string("/usr/bin/python3 ") + VELMORA_SOURCE_DIR + "/tools/bridge-gen/generate.py --check --invoke " +
      velmora::test::invoke_program().string() + " --out " + VELMORA_SOURCE_DIR + "/frontend/src/bridge/generated 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace velmora::app
