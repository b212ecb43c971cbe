#include "agent/link/IoThread.hpp"

#include <pthread.h>

#include "support/Guarded.hpp"

namespace mivora::agent::link {

IoThread::IoThread() : work_(io_.get_executor()) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "link-io");
        // A handler's failure is logged and the loop goes on: the link outlives it.
        bool ended = false;
        while (!ended) {
            support::guarded("link I/O", [&] {
                io_.run();
                ended = true;
            });
        }
    });
}

// Stopped by its destructor alone: nothing runs the context once its thread has gone.
IoThread::~IoThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mivora::agent::link
