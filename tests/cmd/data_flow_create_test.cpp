// Pieces of `data_flow create` that need no service: the object key and the
// URL of a staged list, and the arguments as the log record shows them.
#include "cmd/data_flow_create.h"

#include <gtest/gtest.h>

#include "zub/settings.h"

namespace kavrel::cmd {
namespace {

// Pins the exact text of a staged list's object key, of its URL and of the logged arguments. The
// key joins the number and the path with an underscore, and the path's leading slash becomes
// another, hence the double underscore.
TEST(FileListKeyTest, NanosecondsAndThePathWithSlashesAsUnderscores) {
  EXPECT_EQ(FileListKey(1700000000123456789, "/home/op/list.txt"),
            ".qrm_file_lists/QFL_1700000000123456789__home_op_list.txt");
  // Spaces survive in the key; escaping happens only when the URL is built.
  EXPECT_EQ(FileListKey(5, "/a b/c d.txt"), ".qrm_file_lists/QFL_5__a b_c d.txt");
  EXPECT_EQ(FileListKey(0, "/"), ".qrm_file_lists/QFL_0__");
}

TEST(FileListUrlTest, PlainHttpAndTheKeyEscapedAsAPath) {
  const std::string host = "http://bkt-1250000.zub.ap-test." + zub::CurrentDomains().primary + "/";
  struct {
    const char* key;
    const char* path;
  } cases[] = {
      {.key = ".qrm_file_lists/QFL_1__home_op_list.txt",
       .path = ".qrm_file_lists/QFL_1__home_op_list.txt"},
      {.key = ".qrm_file_lists/QFL_1__my lists_a b.txt",
       .path = ".qrm_file_lists/QFL_1__my%20lists_a%20b.txt"},
      {.key = ".qrm_file_lists/QFL_1__x_l%+#?&=.txt",
       .path = ".qrm_file_lists/QFL_1__x_l%25%2B%23%3F%26%3D.txt"},
      {.key = ".qrm_file_lists/QFL_1__(a)!'*~-", .path = ".qrm_file_lists/QFL_1__(a)!'*~-"},
      {.key = ".qrm_file_lists/QFL_1__\xc3\xa9", .path = ".qrm_file_lists/QFL_1__%C3%A9"},
  };
  // The slash inside the key stays a separator, while a two-byte character is escaped byte by
  // byte, giving %C3%A9.
  for (const auto& c : cases) {
    EXPECT_EQ(FileListUrl("bkt-1250000", "ap-test", c.key), host + c.path) << c.key;
  }
}

TEST(DataFlowArgs, LogValueKeepsFieldNamesInOrder) {
  // Values are given by position, so reordering the struct's members would shift them.
  CreateDataFlowTaskArgs a{"FS_TO_ZUB", "b", "fs", "", "n", "r", "", "l.txt", "b", "r"};
  // Comparing the dumped text checks member order too, and that empty values are still written.
  EXPECT_EQ(
      ToLogValue(a).dump(),
      R"({"TaskType":"FS_TO_ZUB","Bucket":"b","FileSystemId":"fs","TaskPath":"","TaskName":"n",)"
      R"("Region":"r","RepositoryType":"","FileList":"l.txt","FileListBucket":"b","FileListRegion":"r"})");
}

}  // namespace
}  // namespace kavrel::cmd
