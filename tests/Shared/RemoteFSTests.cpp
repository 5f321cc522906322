#include <gtest/gtest.h>

#include "Shared/RemoteFS.h"

using tarnwick::RemoteFS;

TEST(RemoteFS, FsString) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"photos/2024", "", "tk0123456789:photos/2024"},
      {"photos/2024", "a/b", "tk0123456789:photos/2024/a/b"},
      {"", "a/b", "tk0123456789:a/b"},
      {"", "", "tk0123456789:"},
      {"/photos/", "/a/", "tk0123456789:photos///a"},
      {"/", "", "tk0123456789:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((RemoteFS{"tk0123456789", c.root, nullptr}.fsString(c.path)), c.expected)
        << c.root << " + " << c.path;
}
