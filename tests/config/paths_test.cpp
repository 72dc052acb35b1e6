/*
 * Checks the path helpers, most of which work on text alone, with tables of inputs and expected
 * results. Only the home directory lookup depends on the process, so its tests run in a fixture
 * that puts the HOME variable back.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavrel::config {
namespace {

// In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
// stays: "../b". In "/../a" it is dropped, because nothing lies above the root.
TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/home/u/", "/home/u"},
      {"/home//u/./a.yaml", "/home/u/a.yaml"},
      {"/home/u/../v/a", "/home/v/a"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ExpandHome, OnlyTheUsersOwnHome) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"~", true, "/home/u"},
      {"~/", true, "/home/u"},
      {"~/x.yaml", true, "/home/u/x.yaml"},
      {"~//a/../x.yaml", true, "/home/u/x.yaml"},
      {"~\\x.yaml", true, "/home/u/\\x.yaml"},
      {"/etc/../tmp//x.yaml", true, "/etc/../tmp//x.yaml"},  // no "~": untouched
      {"rel/x.yaml", true, "rel/x.yaml"},
      {"~other/x.yaml", false, ""},
      {"~x", false, ""},
  };
  for (const auto& c : cases) {
    // The home directory is passed with a trailing slash, which must not show up doubled in the
    // result.
    auto got = ExpandHome(c.in, "/home/u/");
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_EQ(got.error().Message(), "cannot expand user-specific home dir");
    }
  }
}

// "/tmp/x." has an extension that is empty, which differs from having none; that is why present
// and name are checked separately.
TEST(ExtensionOf, LastElementOnly) {
  struct Case {
    std::string in;
    bool present;
    std::string name;
  } cases[] = {
      {"/home/u/.kavrel.yaml", true, "yaml"},
      {"/home/u/.kavrel", false, ""},
      {"/home/u/config", false, ""},
      {"/tmp/x.conf", true, "conf"},
      {"/tmp/x.", true, ""},
      {"/tmp/dir.d/config", false, ""},
      {"a.tar.YML", true, "YML"},
  };
  for (const auto& c : cases) {
    Extension e = ExtensionOf(c.in);
    EXPECT_EQ(e.present, c.present) << c.in;
    EXPECT_EQ(e.name, c.name) << c.in;
  }
}

class HomeDirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Empty when HOME was not set at all, so that TearDown can tell this from a HOME set to an empty
  // text.
  std::optional<std::string> saved_;
};

TEST_F(HomeDirTest, PrefersHomeVariable) {
  setenv("HOME", "/some/where", 1);
  auto home = HomeDir();
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, "/some/where");
}

TEST_F(HomeDirTest, FallsBackToTheAccount) {
  // An empty HOME counts as missing. The directory found instead depends on the machine, so only
  // its being an absolute path is checked.
  setenv("HOME", "", 1);
  auto home = HomeDir();
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_FALSE(home->empty());
  EXPECT_EQ(home->front(), '/');
}

}  // namespace
}  // namespace kavrel::config
