/*
 * Adapts the Vitale side's two card window interfaces to one shared desktop object, turning card
 * and reader records into plain entries and strings. Answers come back as optionals, where an
 * empty one means nothing was chosen. A reader returned by the desktop goes on to the registered
 * facade, so registerFacade has to run before a selection can have an effect.
 */
#include "agent/system/DesktopCardWindows.hpp"

#include "support/Records.hpp"
#include "vitale/utils/VitaleUtils.hpp"

namespace mivora::agent::system {

using vitale::model::ReaderType;

std::vector<desktop::ReaderEntry> readerEntries(
    const std::vector<vitale::model::CardReaderInfo>& readers) {
    std::vector<desktop::ReaderEntry> entries;
    entries.reserve(readers.size());
    for (const auto& reader : readers) {
        desktop::ReaderEntry entry;
        // A reader without a name gets an empty id, so such readers cannot be told apart by id.
        entry.id = reader.name.value_or("");
        entry.text = support::toText(reader);
        entry.cardPresent = reader.cardPresent;
        // Both flags stay false for a reader of another type, which is still listed.
        entry.vitaleCard = reader.readerType == ReaderType::TYPE_VITALE;
        entry.cpsCard = reader.readerType == ReaderType::TYPE_CPS;
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {
void report(std::atomic<vitale::VitaleFacade*>& facade, const std::optional<std::string>& reader) {
    // The pointer is loaded once into a local, so the null test and the call see the same facade
    // even if another thread registers one in between. Without a facade or a reader the call does
    // nothing.
    if (auto* f = facade.load(); f && reader) f->selectReader(*reader);
}
}  // namespace

std::optional<std::string> DesktopCpsCardWindow::getPin(const std::optional<std::string>& message) {
    return desktop_.cpsCardGetPin(message);
}

void DesktopCpsCardWindow::setReaders(const std::vector<vitale::model::CardReaderInfo>& readers) {
    report(facade_, desktop_.cpsCardSetReaders(readerEntries(readers)));
}

// The card type goes unused because the window class already fixes which desktop dialog is asked.
bool DesktopCpsCardWindow::waitUserAction(const std::string& markup, vitale::model::CardType) {
    return desktop_.cpsCardWaitUserAction(markup);
}

std::optional<std::int32_t> DesktopVitaleCardWindow::selectBeneficiaire(
    const std::vector<vitale::model::data::TAsnBeneficiaire>& listeBenef) {
    std::vector<std::string> entries;
    entries.reserve(listeBenef.size());
    // One entry per beneficiary in the order given, so position 2 in the entries is position 2 in
    // listeBenef.
    for (const auto& b : listeBenef) entries.push_back(beneficiaireEntry(b));
    auto chosen = desktop_.vitaleSelectBeneficiaire(entries);
    // No choice stays distinct from choosing 0, which is a valid value.
    if (!chosen) return std::nullopt;
    return static_cast<std::int32_t>(*chosen);
}

void DesktopVitaleCardWindow::setReaders(
    const std::vector<vitale::model::CardReaderInfo>& readers) {
    report(facade_, desktop_.vitaleSetReaders(readerEntries(readers)));
}

void DesktopVitaleCardWindow::showError(const std::string& markup, vitale::model::CardType) {
    desktop_.vitaleShowError(markup);
}

bool DesktopVitaleCardWindow::waitUserAction(const std::string& markup, vitale::model::CardType) {
    return desktop_.vitaleWaitUserAction(markup);
}

std::string DesktopVitaleCardWindow::beneficiaireEntry(
    const vitale::model::data::TAsnBeneficiaire& beneficiaire) {
    // Every beneficiary of a read card carries an identity; one without shows as absent names.
    const auto identity = beneficiaire.ident.value_or(vitale::model::data::TAsnIdentification{});
    // Each missing part is replaced on its own: a nomUsuel of "DURAND" without a prenomUsuel
    // starts the entry with "DURAND null - ".
    return identity.nomUsuel.value_or("null") + " " + identity.prenomUsuel.value_or("null") +
           " - " + vitale::utils::VitaleUtils::getDateNaissance(identity).value_or("null");
}

}  // namespace mivora::agent::system
