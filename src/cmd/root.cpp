#include "cmd/root.h"

#include <iostream>

namespace kavrel::cmd {

int Execute(const std::vector<std::string>& args) {
  (void)args;
  std::cout << "Welcome to use kavrel-cli, kavrel-cli is a very fast tool!\n";
  return 0;
}

}  // namespace kavrel::cmd
