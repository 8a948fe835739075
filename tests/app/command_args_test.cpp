#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command.h"

namespace velmora::app {
namespace {

// A mistyped key read the end of the argument map (undefined behaviour); a mistaken kind threw
// through the dispatcher. Both now stop at once with the key named.
TEST(CommandArgsDeathTest, AMistypedKeyOrKindAbortsNamingTheKey) {
  commands::CommandArgs args;
  args.set("jobId", std::string("job-1"));
  args.set("segments", std::any(std::vector<int>{1, 2}));
  EXPECT_EQ(args.string("jobId"), "job-1");
  EXPECT_EQ(args.record<std::vector<int>>("segments").size(), 2u);
  EXPECT_DEATH((void)args.string("jobid"), "command argument `jobid` is not an argument of this command");
  EXPECT_DEATH((void)args.u32("jobId"), "command argument `jobId` is read as a kind it does not have");
  EXPECT_DEATH((void)args.record<std::string>("segments"), "command argument `segments` is read as a record type");
  EXPECT_DEATH((void)args.opt_string("fileId"), "command argument `fileId` is not an argument");
}

}  // namespace
}  // namespace velmora::app
