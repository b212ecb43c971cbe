#include "agent/Main.hpp"

#include <exception>

#include "agent/Application.hpp"
#include "support/Log.hpp"

namespace mivora::agent {

int runAgent(int /*argc*/, char** /*argv*/) {
    try {
        Application app(Application::Options{});
        app.start();
        app.run();
    } catch (const std::exception& e) {
        support::log().error("Application run failed: {}", e.what());
        support::flushLogs();
        return 1;
    }
    return 0;
}

}  // namespace mivora::agent
