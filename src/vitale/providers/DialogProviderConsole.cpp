/*
 * Turns dialog requests into questions or writes on a ConsoleIo, which does the checking and the
 * asking again. ConsoleClosed is not caught here and reaches the caller. io_ is a reference: the
 * default constructor takes the process-wide console, the other one a caller's, which must outlive
 * this provider.
 */
#include "vitale/providers/DialogProviderConsole.hpp"

namespace mivora::vitale::providers {

DialogProviderConsole::DialogProviderConsole() : io_(ConsoleIo::process()) {}

DialogProviderConsole::DialogProviderConsole(ConsoleIo& io) : io_(io) {}

std::optional<support::SecretText> DialogProviderConsole::getPin(
    const std::optional<std::string>&) {
    // askText trims the answer before it is wrapped, so the minimum of 4 applies without the outer
    // blanks.
    return support::SecretText(io_.askText("Code pin de la carte CPS : ", 4, true));
}

std::optional<std::int32_t> DialogProviderConsole::selectBeneficiaire(
    const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
    std::string prompt = "Selectionnez l'index du bénéficiaire : \n";
    for (std::size_t i = 0; i < listeBenef.size(); ++i) {
        // Without an identity, entry 0 reads "0 - null null"; a single missing name is replaced in
        // the same way.
        const auto& ident = listeBenef[i].ident;
        prompt += std::to_string(i) + " - " +
                  (ident ? ident->nomUsuel.value_or("null") : std::string("null")) + " " +
                  (ident ? ident->prenomUsuel.value_or("null") : std::string("null")) + "\n";
    }
    // The answer is the position in listeBenef itself: with three beneficiaries, 0 to 2 are
    // accepted.
    return io_.askInt(prompt, 0, static_cast<int>(listeBenef.size()) - 1);
}

void DialogProviderConsole::setReaders(const std::vector<model::CardReaderInfo>&) {}

void DialogProviderConsole::showError(const std::string& message, model::CardType) {
    // write adds nothing, so away from a console the line feed is put here to keep messages on
    // separate lines.
    io_.write(io_.hasConsole() ? message : message + "\n");
}

bool DialogProviderConsole::waitUserAction(const std::string& message, model::CardType) {
    return io_.askYesNo(message + ": ");
}

}  // namespace mivora::vitale::providers
