/*
 * Serves the Vitale side's dialog requests through two separate desktop windows, choosing the
 * window by the kind of request or by card type. Messages for errors and user actions are turned
 * into HTML here, before a window receives them. Reader choices from both windows meet in report,
 * which passes them to the one registered facade.
 */
#include "agent/system/DesktopDialogProvider.hpp"

#include "support/Records.hpp"
#include "vitale/VitaleFacade.hpp"
#include "vitale/utils/VitaleUtils.hpp"

namespace mivora::agent::system {

using vitale::model::CardType;
using vitale::model::ReaderType;
using vitale::utils::VitaleUtils;

std::vector<desktop::ReaderEntry> readerEntries(
    const std::vector<vitale::model::CardReaderInfo>& readers) {
    std::vector<desktop::ReaderEntry> entries;
    entries.reserve(readers.size());
    for (const auto& reader : readers) {
        desktop::ReaderEntry entry;
        // The id is what identifies the reader, while the text is its whole record; a missing name
        // becomes an empty id.
        entry.id = reader.name.value_or("");
        entry.text = support::toText(reader);
        entry.cardPresent = reader.cardPresent;
        entry.vitaleCard = reader.readerType == ReaderType::TYPE_VITALE;
        entry.cpsCard = reader.readerType == ReaderType::TYPE_CPS;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<support::SecretText> DesktopDialogProvider::getPin(
    const std::optional<std::string>& message) {
    return cpsWindow_.getPin(message);
}

std::optional<std::int32_t> DesktopDialogProvider::selectBeneficiaire(
    const std::vector<vitale::model::data::TAsnBeneficiaire>& listeBenef) {
    std::vector<std::string> entries;
    entries.reserve(listeBenef.size());
    // The entries keep the order and number of listeBenef, without filtering or sorting, so
    // positions in the two lists match.
    for (const auto& b : listeBenef) entries.push_back(beneficiaireEntry(b));
    auto chosen = vitaleWindow_.selectBeneficiaire(entries);
    // An empty result is passed on as such and not as 0, which would read as a choice.
    if (!chosen) return std::nullopt;
    return static_cast<std::int32_t>(*chosen);
}

void DesktopDialogProvider::setReaders(const std::vector<vitale::model::CardReaderInfo>& readers) {
    // Converted once, so both windows get the same list.
    const auto entries = readerEntries(readers);
    // The CPS choice is reported before the Vitale window gets its list. If both windows return a
    // reader, selectReader runs twice and the Vitale window's choice comes last.
    report(cpsWindow_.setReaders(entries));
    report(vitaleWindow_.setReaders(entries));
}

// The card type is ignored, so an error about a CPS card also appears in the Vitale window.
void DesktopDialogProvider::showError(const std::string& message, CardType) {
    vitaleWindow_.showError(VitaleUtils::formatToHtml(message));
}

bool DesktopDialogProvider::waitUserAction(const std::string& message, CardType cardType) {
    const auto markup = VitaleUtils::formatToHtml(message);
    if (cardType == CardType::VITALE) return vitaleWindow_.waitUserAction(markup);
    // Any type other than VITALE ends up here, including one added to CardType later.
    return cpsWindow_.waitUserAction(markup);
}

void DesktopDialogProvider::report(const std::optional<std::string>& reader) {
    // A single load keeps the tested pointer and the used one the same. A choice made before
    // registerFacade is dropped and not kept for later.
    if (auto* facade = facade_.load(); facade && reader) facade->selectReader(*reader);
}

std::string DesktopDialogProvider::beneficiaireEntry(
    const vitale::model::data::TAsnBeneficiaire& beneficiaire) {
    // Every beneficiary of a read card carries an identity; one without shows as absent names.
    const auto identity = beneficiaire.ident.value_or(vitale::model::data::TAsnIdentification{});
    // The value_or on each field keeps the three-part layout whatever is absent, so a missing
    // nomUsuel gives an entry starting with "null ".
    return identity.nomUsuel.value_or("null") + " " + identity.prenomUsuel.value_or("null") +
           " - " + VitaleUtils::getDateNaissance(identity).value_or("null");
}

}  // namespace mivora::agent::system
