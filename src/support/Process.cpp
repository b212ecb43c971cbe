#include "support/Process.hpp"

#include <unistd.h>

#include <cstdio>

#include "support/Log.hpp"

namespace mivora::support {

void halt(int status) {
    flushLogs();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace mivora::support
