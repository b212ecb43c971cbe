#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "vitale/DialogProvider.hpp"
#include "vitale/model/Acknowledge.hpp"
#include "vitale/model/InformationAPI.hpp"

namespace mivora::vitale {

/// The only way into the patient's Vitale card. Reads and the reader list never throw: a failure
/// comes back as a KO Acknowledge with its error entry.
class VitaleFacade {
  public:
    virtual ~VitaleFacade() = default;

    /// Closes the library sessions that are open.
    virtual void close() = 0;
    /// The readers the library sees, in `cardReaders`.
    virtual model::Acknowledge getAvailableReaders() = 0;
    /// The dialog provider the facade was built with.
    virtual DialogProvider& getDialogProvider() = 0;
    /// The library's versions and the start-up facts; throws VitaleException.
    virtual model::InformationAPI getInformationsAPI() = 0;
    /// Card read with the CPS check.
    virtual model::Acknowledge readVitale(bool selectBeneficiaire) = 0;
    /// Identification data only.
    virtual model::Acknowledge readVitaleDonneesIdentification(bool selectBeneficiaire) = 0;
    /// Card read without the CPS check.
    virtual model::Acknowledge readVitaleWithoutCps(bool selectBeneficiaire) = 0;
    model::Acknowledge readVitaleWithoutCps() { return readVitaleWithoutCps(false); }
    /// Takes a reader's name; does nothing.
    virtual void selectReader(const std::string& cardReaderName) = 0;
    /// Keeps a copy of the PIN, wiped when replaced, for the next CPS control.
    virtual void setPin(std::optional<std::string_view> pin) = 0;
};

}  // namespace mivora::vitale
