#pragma once
// The two card windows as the window provider sees them; the desktop implements them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vitale/model/CardReaderInfo.hpp"
#include "vitale/model/CardType.hpp"
#include "vitale/model/data/TAsnBeneficiaire.hpp"

namespace mivora::vitale {
class VitaleFacade;
}

namespace mivora::vitale::providers {

/// The window of the health professional card. Blocking calls wait for the user.
class CpsCardWindow {
  public:
    virtual ~CpsCardWindow() = default;
    /// The typed PIN; nothing on cancel.
    virtual std::optional<std::string> getPin(const std::optional<std::string>& message) = 0;
    virtual void setReaders(const std::vector<model::CardReaderInfo>& readers) = 0;
    /// True on OK, false on cancel.
    virtual bool waitUserAction(const std::string& markup, model::CardType cardType) = 0;
    virtual void registerFacade(VitaleFacade& /*facade*/) {}
};

/// The window of the patient's card. Blocking calls wait for the user.
class VitaleCardWindow {
  public:
    virtual ~VitaleCardWindow() = default;
    /// The position of the chosen beneficiary; nothing on cancel.
    virtual std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) = 0;
    virtual void setReaders(const std::vector<model::CardReaderInfo>& readers) = 0;
    /// Shows the message and returns at once.
    virtual void showError(const std::string& markup, model::CardType cardType) = 0;
    /// True on OK, false on cancel.
    virtual bool waitUserAction(const std::string& markup, model::CardType cardType) = 0;
    virtual void registerFacade(VitaleFacade& /*facade*/) {}
};

/// Both windows on a machine without a display: every question is answered "cancel".
class HeadlessCardWindows final : public CpsCardWindow, public VitaleCardWindow {
  public:
    std::optional<std::string> getPin(const std::optional<std::string>& message) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    void showError(const std::string& markup, model::CardType cardType) override;
    bool waitUserAction(const std::string& markup, model::CardType cardType) override;
};

}  // namespace mivora::vitale::providers
