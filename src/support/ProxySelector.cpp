/*
 * Holds one optional proxy behind a mutex; getDefault returns a copy, which a later setDefault
 * leaves unchanged.
 */
#include "support/ProxySelector.hpp"

#include <mutex>

namespace mivora::support {

namespace {
std::mutex mutex;
std::optional<HttpProxy> current;
}  // namespace

std::optional<HttpProxy> ProxySelector::getDefault() {
    std::lock_guard lock(mutex);
    return current;
}

void ProxySelector::setDefault(std::optional<HttpProxy> proxy) {
    std::lock_guard lock(mutex);
    current = std::move(proxy);
}

}  // namespace mivora::support
