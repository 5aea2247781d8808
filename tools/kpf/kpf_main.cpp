/*
 * Passes the arguments after the program name to RunKpf and returns its exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "kpf_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavro::kpf::RunKpf(args, std::cout, std::cerr);
}
