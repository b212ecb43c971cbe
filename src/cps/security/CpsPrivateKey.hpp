#pragma once
#include <string_view>

#include "cps/IgcSanteAlias.hpp"
#include "support/Records.hpp"

namespace mivora::cps::security {

/// A private key as signature engines see it.
class PrivateKey {
  public:
    virtual ~PrivateKey() = default;
    [[nodiscard]] virtual std::string_view getAlgorithm() const = 0;
    [[nodiscard]] virtual std::string_view getFormat() const = 0;
    [[nodiscard]] virtual support::Bytes getEncoded() const = 0;
};

/// Names a card key by its role; the key itself never leaves the card.
class CpsPrivateKey final : public PrivateKey {
  public:
    explicit CpsPrivateKey(IgcSanteAlias alias) : alias_(alias) {}

    [[nodiscard]] IgcSanteAlias getAlias() const { return alias_; }
    [[nodiscard]] std::string_view getAlgorithm() const override { return "RSA"; }
    [[nodiscard]] std::string_view getFormat() const override { return "RAW"; }
    /// 256 zero bytes: there is no key material to give.
    [[nodiscard]] support::Bytes getEncoded() const override {
        return support::Bytes(256, 0);  // NOLINT(modernize-return-braced-init-list): 256 zeros
    }

  private:
    IgcSanteAlias alias_;
};

}  // namespace mivora::cps::security
