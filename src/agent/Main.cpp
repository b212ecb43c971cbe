/*
 * Copies the arguments after the program name, none when argc is 0, and returns the application's
 * exit status.
 */
#include "agent/Main.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "agent/NativeAgentApplication.hpp"

namespace mivora::agent {

int runAgent(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return NativeAgentApplication::main(args, std::cout, std::cerr);
}

}  // namespace mivora::agent
