#pragma once
// Line questions on the process console, or on any pair of streams (scripted in tests).
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivora::vitale::providers {

/// The console's input ended (or broke) while a question waited for its answer.
class ConsoleClosed : public std::runtime_error {
  public:
    ConsoleClosed() : std::runtime_error("Saisie interrompue : la console est fermée") {}
};

class ConsoleIo {
  public:
    /// `terminal`: the input is the process's own terminal, whose echo can be switched off.
    ConsoleIo(std::istream& in, std::ostream& out, bool terminal = false, bool hasConsole = true);

    /// The standard streams; a console when the input is a terminal.
    static ConsoleIo& process();

    /// A text of at least minLength characters, blanks around it removed; masked input is never
    /// echoed. Asks again until the answer is long enough.
    std::string askText(std::string_view prompt, std::size_t minLength, bool masked);
    /// A whole number from min to max; asks again on anything else.
    int askInt(std::string_view prompt, int min, int max);
    /// Yes (Y, yes, O, oui) or no (N, no, non), in any case; asks again on anything else.
    bool askYesNo(std::string_view prompt);

    /// Writes the text as it stands, with nothing added.
    void write(std::string_view text);
    [[nodiscard]] bool hasConsole() const { return hasConsole_; }

  private:
    std::string readLine(std::string_view prompt, bool masked);

    std::istream& in_;
    std::ostream& out_;
    bool terminal_;
    bool hasConsole_;
};

}  // namespace mivora::vitale::providers
