#pragma once

namespace mivora::support {

/// Flushes the logs and ends the process at once: no exit hook runs, no thread is awaited.
[[noreturn]] void halt(int status);

}  // namespace mivora::support
