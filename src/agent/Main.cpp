#include "agent/Main.hpp"

#include "support/Log.hpp"

namespace mivora::agent {

int runAgent(int /*argc*/, char** /*argv*/) {
    support::log().info("Mivora agent");
    return 0;
}

}  // namespace mivora::agent
