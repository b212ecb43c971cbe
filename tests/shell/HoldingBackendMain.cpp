// A backend that accepts the agent and keeps the link up until it is stopped.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "peers/TestBackend.hpp"

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    peers::TestBackend backend({.heartbeat = "30000,30000", .port = port, .record = false});
    std::cout << "test backend listening on " << backend.url() << std::endl;
    if (backend.waitConnections(1, std::chrono::seconds(60)))
        std::cout << "agent connected" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
