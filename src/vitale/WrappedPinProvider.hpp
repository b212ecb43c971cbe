#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vitale/DialogProvider.hpp"

namespace mivora::vitale {

/// The facade's own view of its dialog provider: with no dialog at all, the PIN given to the
/// facade answers; a PIN the card refused is forgotten so that it is never sent again unasked.
class WrappedPinProvider {
  public:
    explicit WrappedPinProvider(DialogProvider& wrapped);

    std::optional<support::SecretText> getPin(const std::optional<std::string>& prompt);
    /// The PIN given to the facade (a copy is kept).
    void setPin(std::optional<std::string_view> pin);
    /// The card refused `pin`: it is not offered again.
    void refused(const support::SecretText& pin);

    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
        return wrapped_.selectBeneficiaire(listeBenef);
    }
    void setReaders(const std::vector<model::CardReaderInfo>& readers) {
        wrapped_.setReaders(readers);
    }
    bool waitUserAction(const std::string& message, model::CardType cardType) {
        return wrapped_.waitUserAction(message, cardType);
    }

  private:
    DialogProvider& wrapped_;
    bool silent_;
    std::mutex mutex_;
    std::optional<support::SecretText> lastPin_;
};

}  // namespace mivora::vitale
