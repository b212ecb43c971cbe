#pragma once

namespace mivora::agent {

/// The process entry: arguments to system properties, start-up, then the wait for the close.
int runAgent(int argc, char** argv);

}  // namespace mivora::agent
