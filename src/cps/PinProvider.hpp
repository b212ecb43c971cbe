#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cps/model/CpsCardInfo.hpp"
#include "support/SecretText.hpp"

namespace mivora::cps {

class CpsFacade;

/// Where the CPS side gets a PIN and shows an error. Operations may throw a CpsException;
/// CancelException ends a login at once.
class PinProvider {
  public:
    virtual ~PinProvider() = default;

    /// The PIN typed by the user, or nothing.
    virtual std::optional<support::SecretText> getPin() = 0;
    /// Shows a failure's message to the user.
    virtual void showError(std::string_view message) = 0;
    virtual void registerCps(CpsFacade& /*facade*/) {}

    /// Optional ability: the user picks one of the card's activities.
    class WithSelectActivity;
    /// Optional ability: named actions in the provider's user interface.
    class WithActions;

    /// The provider's abilities, as it declares them (none unless it derives from one).
    [[nodiscard]] virtual WithSelectActivity* selectActivityAbility() noexcept { return nullptr; }
    [[nodiscard]] virtual WithActions* actionsAbility() noexcept { return nullptr; }
};

class PinProvider::WithSelectActivity : public virtual PinProvider {
  public:
    /// The 0-based index of the chosen activity.
    virtual int selectActivity(
        const std::vector<model::CpsCardInfo::CpsActivityPs>& activities) = 0;
    [[nodiscard]] WithSelectActivity* selectActivityAbility() noexcept override { return this; }
};

class PinProvider::WithActions : public virtual PinProvider {
  public:
    virtual void addAction(std::string label, std::function<void()> action) = 0;
    [[nodiscard]] WithActions* actionsAbility() noexcept override { return this; }
};

}  // namespace mivora::cps
