/*
 * Checks how an Environment derives its folders, either from the variables of the process or from
 * one root folder that replaces the whole system. The first test changes real process variables,
 * so it must not run beside other threads that read them. The last one checks how path lists are
 * split and filtered.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

namespace quillet {
namespace {

TEST(Environment, ProcessVariablesWithXdgDefaults) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set; // unset when the value is null
        std::string configHome, dataHome, configDirs, dataDirs;
    } cases[] = {
        {"all unset",
         {{"XDG_CONFIG_HOME", nullptr},
          {"XDG_DATA_HOME", nullptr},
          {"XDG_CONFIG_DIRS", nullptr},
          {"XDG_DATA_DIRS", nullptr}},
         "/h/.config",
         "/h/.local/share",
         "/etc/xdg",
         "/usr/local/share:/usr/share"},
        {"relative homes ignored",
         {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}, {"XDG_DATA_DIRS", "/d1:d2:/d3"}},
         "/h/.config",
         "/h/.local/share",
         "/etc/xdg",
         "/d1:d2:/d3"},
        {"all set",
         {{"XDG_CONFIG_HOME", "/c"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_CONFIG_DIRS", "/e"},
          {"XDG_DATA_DIRS", "/f"}},
         "/c",
         "/d",
         "/e",
         "/f"},
    };
    const char* savedHome = std::getenv("HOME");
    // HOME is copied because the pointer from getenv() may become invalid with the next setenv().
    const std::string homeBefore = savedHome ? savedHome : "";
    for (const auto& c : cases) {
        ::setenv("HOME", "/h", 1);
        // Every case starts with the four variables cleared, so neither the user's session nor the
        // case before leaks in. The second case relies on this: it does not mention
        // XDG_CONFIG_DIRS and expects /etc/xdg.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : c.set) {
            if (value) {
                ::setenv(name, value, 1);
            }
        }
        const Environment env = Environment::fromProcess();
        EXPECT_EQ(env.systemDrive(), "/h") << c.name;
        EXPECT_EQ(env.configHome, c.configHome) << c.name;
        EXPECT_EQ(env.dataHome, c.dataHome) << c.name;
        EXPECT_EQ(env.configDirs, c.configDirs) << c.name;
        EXPECT_EQ(env.dataDirs, c.dataDirs) << c.name;
    }
    ::setenv("HOME", homeBefore.c_str(), 1);
}

TEST(Environment, IsolatedSeesNothingOutsideItsFolder) {
    const Environment env = Environment::isolatedIn("/t");
    EXPECT_EQ(env.systemDrive(), "/t/home");
    EXPECT_EQ(env.configHome, "/t/home/.config");
    EXPECT_EQ(env.dataDirList(), (std::vector<std::string>{"/t/usr/local/share", "/t/usr/share"}));
    EXPECT_EQ(env.configDirList(), std::vector<std::string>{"/t/etc/xdg"});
}

TEST(Environment, PathListsDropEmptyAndRelativeFolders) {
    // Splitting drops empty entries but keeps the relative "b". Relative folders fall out one step
    // later, in dataDirList(), which turns /d1:d2:/d3 into /d1 and /d3.
    EXPECT_EQ(splitPathList("::/a::b:"), (std::vector<std::string>{"/a", "b"}));
    EXPECT_TRUE(splitPathList("").empty());
    Environment env = Environment::isolatedIn("/t");
    env.dataDirs = "/d1:d2:/d3";
    EXPECT_EQ(env.dataDirList(), (std::vector<std::string>{"/d1", "/d3"}));
}

} // namespace
} // namespace quillet
