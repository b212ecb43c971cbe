/*
 * Asks line questions on a pair of streams and repeats each one until the answer is valid.
 * askText, askInt and askYesNo all read through readLine, which prints the prompt and throws
 * ConsoleClosed when the input ends; that exception is what stops their otherwise endless loops.
 * For masked questions on a terminal, readLine holds an EchoOff guard during the read. The streams
 * are held by reference and must outlive the object.
 */
#include "vitale/providers/ConsoleIo.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "support/Text.hpp"

namespace mivora::vitale::providers {

namespace {

std::string trimmed(std::string_view s) { return std::string(support::trimBlanks(s)); }

/// Switches the terminal's echo off for its lifetime.
class EchoOff {
  public:
    explicit EchoOff(bool active) {
        // If the guard is not wanted or the settings cannot be read, active_ stays false and the
        // destructor leaves the terminal alone.
        if (!active || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input that was typed but not yet read by the process.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

ConsoleIo::ConsoleIo(std::istream& in, std::ostream& out, bool terminal, bool hasConsole)
    : in_(in), out_(out), terminal_(terminal), hasConsole_(hasConsole) {}

ConsoleIo& ConsoleIo::process() {
    // Built on the first call and shared afterwards. Masking depends on the input alone, while
    // hasConsole needs both input and output to be terminals.
    static ConsoleIo io(std::cin, std::cout, ::isatty(STDIN_FILENO) == 1,
                        ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1);
    return io;
}

std::string ConsoleIo::readLine(std::string_view prompt, bool masked) {
    out_ << prompt << std::flush;
    std::string line;
    {
        // The block ends the guard right after the read, also when ConsoleClosed is thrown, so the
        // echo is back before anything else happens.
        EchoOff echo(masked && terminal_);
        if (!std::getline(in_, line)) throw ConsoleClosed();
    }
    // With the echo off, the user's Enter does not move the cursor, so the line break is written
    // here.
    if (masked && terminal_) out_ << '\n';
    // getline removes the line feed only; a line ending in CR LF still has its CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ConsoleIo::askText(std::string_view prompt, std::size_t minLength, bool masked) {
    for (;;) {
        auto answer = trimmed(readLine(prompt, masked));
        // size counts bytes, so an accented letter such as é in UTF-8 counts as two.
        if (answer.size() >= minLength) return answer;
        out_ << "Saisissez au moins " << minLength << " caractères.\n";
    }
}

int ConsoleIo::askInt(std::string_view prompt, int min, int max) {
    for (;;) {
        auto answer = trimmed(readLine(prompt, false));
        int value = 0;
        auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
        // The number has to fill the whole answer: "3" passes, "3x" leaves end before the x, and a
        // value too large for int sets ec. from_chars takes a minus sign but no plus sign.
        if (!answer.empty() && ec == std::errc{} && end == answer.data() + answer.size() &&
            value >= min && value <= max)
            return value;
        out_ << "Saisissez un nombre entier de " << min << " à " << max << ".\n";
    }
}

bool ConsoleIo::askYesNo(std::string_view prompt) {
    for (;;) {
        auto answer = support::toLower(trimmed(readLine(prompt, false)));
        if (answer == "y" || answer == "yes" || answer == "o" || answer == "oui") return true;
        if (answer == "n" || answer == "no" || answer == "non") return false;
        out_ << "Répondez Y (oui) ou N (non).\n";
    }
}

void ConsoleIo::write(std::string_view text) { out_ << text << std::flush; }

}  // namespace mivora::vitale::providers
