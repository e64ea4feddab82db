#include "platform/Environment.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Environment, UnsetXdgVariablesTakeTheirDefaults) {
    const Environment env = Environment::rootedAt("/h");
    EXPECT_EQ(env.systemDrive(), "/h");
    EXPECT_EQ(env.configHome, "/h/.config");
    EXPECT_EQ(env.dataHome, "/h/.local/share");
    EXPECT_EQ(env.configDirList(), std::vector<std::string>{"/etc/xdg"});
    EXPECT_EQ(env.dataDirList(), (std::vector<std::string>{"/usr/local/share", "/usr/share"}));
}

TEST(Environment, PathListsDropEmptyElements) {
    EXPECT_EQ(splitPathList("::/a::/b:"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(splitPathList("").empty());
}

} // namespace
} // namespace quillet
