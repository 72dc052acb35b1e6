/*
 * Makes the directory with mkdtemp, which writes the chosen name back into the template, and
 * deletes the tree in the destructor.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace kavrel::testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

}  // namespace kavrel::testing_support
