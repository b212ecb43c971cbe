/*
 * Hands the process arguments to runAgent and returns its status.
 */
#include "agent/Main.hpp"

int main(int argc, char** argv) { return mivora::agent::runAgent(argc, argv); }
