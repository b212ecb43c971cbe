#pragma once
#include <string_view>

#include "cps/IgcSanteAlias.hpp"
#include "support/Records.hpp"

namespace mivora::cps::security {

/// Names a card key by its role; the key itself never leaves the card.
class CpsPrivateKey {
public:
    explicit CpsPrivateKey(IgcSanteAlias alias) : alias_(alias) {}

    [[nodiscard]] IgcSanteAlias getAlias() const { return alias_; }
    [[nodiscard]] static std::string_view getAlgorithm() { return "RSA"; }
    [[nodiscard]] static std::string_view getFormat() { return "RAW"; }
    /// 256 zero bytes: there is no key material to give.
    [[nodiscard]] static support::Bytes getEncoded() { return support::Bytes(256, 0); }

private:
    IgcSanteAlias alias_;
};

}  // namespace mivora::cps::security
