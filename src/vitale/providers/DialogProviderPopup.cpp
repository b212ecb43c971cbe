#include "vitale/providers/DialogProviderPopup.hpp"

namespace mivora::vitale::providers {

namespace {
std::shared_ptr<HeadlessCardWindows> headless() { return std::make_shared<HeadlessCardWindows>(); }
}  // namespace

DialogProviderPopup::DialogProviderPopup() : DialogProviderPopup(headless(), headless()) {}

DialogProviderPopup::DialogProviderPopup(std::shared_ptr<CpsCardWindow> cpsProvider,
                                         std::shared_ptr<VitaleCardWindow> vitaleProvider)
    : cpsProvider_(std::move(cpsProvider)), vitaleProvider_(std::move(vitaleProvider)) {}

std::string DialogProviderPopup::formatToHtml(const std::string& message) {
    std::string out = "<html>";
    for (char c : message) {
        if (c == '\n')
            out += "<br/>";
        else
            out += c;
    }
    return out + "</html>";
}

std::optional<std::string> DialogProviderPopup::getPin(const std::optional<std::string>& message) {
    return cpsProvider_->getPin(message);
}

void DialogProviderPopup::registerFacade(VitaleFacade& facade) {
    cpsProvider_->registerFacade(facade);
    vitaleProvider_->registerFacade(facade);
}

std::optional<std::int32_t> DialogProviderPopup::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
    return vitaleProvider_->selectBeneficiaire(listeBenef);
}

void DialogProviderPopup::setReaders(const std::vector<model::CardReaderInfo>& readers) {
    cpsProvider_->setReaders(readers);
    vitaleProvider_->setReaders(readers);
}

void DialogProviderPopup::showError(const std::string& message, model::CardType) {
    vitaleProvider_->showError(formatToHtml(message), model::CardType::VITALE);
}

bool DialogProviderPopup::waitUserAction(const std::string& message, model::CardType cardType) {
    auto markup = formatToHtml(message);
    if (cardType == model::CardType::VITALE)
        return vitaleProvider_->waitUserAction(markup, cardType);
    return cpsProvider_->waitUserAction(markup, cardType);
}

}  // namespace mivora::vitale::providers
