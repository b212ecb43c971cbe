#include "agent/link/IoThread.hpp"

#include <pthread.h>

#include "support/Log.hpp"

namespace mivora::agent::link {

IoThread::IoThread() : work_(io_.get_executor()) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "link-io");
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& ex) {
                support::log().error("link I/O: {}", ex.what());
            }
        }
    });
}

IoThread::~IoThread() { stop(); }

void IoThread::stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mivora::agent::link
