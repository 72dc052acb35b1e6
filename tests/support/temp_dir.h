// A scratch directory for a test: created empty and unique under the system's
// temporary directory, removed with everything in it on destruction.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavrel::testing_support {

class TempDir {
 public:
  // `prefix` names the directory ("<prefix>-XXXXXX") so leftovers show whose they are.
  explicit TempDir(std::string_view prefix = "kavrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavrel::testing_support
