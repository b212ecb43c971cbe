#pragma once
#include "vitale/DialogProvider.hpp"
#include "vitale/providers/ConsoleIo.hpp"

namespace mivora::vitale::providers {

/// Questions on the process console (or on the given streams). A question whose input ends
/// fails with ConsoleClosed instead of asking forever.
class DialogProviderConsole final : public DialogProvider {
  public:
    DialogProviderConsole();
    explicit DialogProviderConsole(ConsoleIo& io);

    /// Masked, at least 4 characters; the message is not shown.
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    void showError(const std::string& message, model::CardType cardType) override;
    bool waitUserAction(const std::string& message, model::CardType cardType) override;

  private:
    ConsoleIo& io_;
};

}  // namespace mivora::vitale::providers
