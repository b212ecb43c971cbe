/*
 * Moves and wipes the PIN buffer; both assignment and destruction go through wipe().
 */
#include "cps/internal/SecretPin.hpp"

#include <openssl/crypto.h>

namespace mivora::cps::internal {

SecretPin& SecretPin::operator=(SecretPin&& o) noexcept {
    if (this != &o) {
        // Moving over bytes_ first would free the old PIN's memory uncleansed.
        wipe();
        bytes_ = std::move(o.bytes_);
        o.bytes_.clear();
    }
    return *this;
}

void SecretPin::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace mivora::cps::internal
