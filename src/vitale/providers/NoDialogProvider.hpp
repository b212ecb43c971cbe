#pragma once
#include "vitale/DialogProvider.hpp"

namespace mivora::vitale::providers {

/// No user at all: the first beneficiary is taken, and every wait or error is a failure.
class NoDialogProvider final : public DialogProvider {
  public:
    NoDialogProvider();
    /// Never asked by the facade, which answers with the PIN given to it; nothing here.
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    /// Fails with "VITALE : " and the message, code 10.
    void showError(const std::string& message, model::CardType cardType) override;
    /// Fails with the message, code 11.
    bool waitUserAction(const std::string& message, model::CardType cardType) override;
    [[nodiscard]] bool hasNoUser() const noexcept override { return true; }

  private:
    std::int32_t selectedBeneficiaire_ = 0;
};

}  // namespace mivora::vitale::providers
