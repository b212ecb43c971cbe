#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mivora::desktop {

/// What a card window shows, as its model decides it; the view draws it as it stands.
struct CardWindowState {
    bool shown = false;
    /// The message line (plain, or simple markup starting with "<html>").
    std::string message;
    /// The choice row: the PIN window's structures, the Vitale window's beneficiaries.
    bool choiceRow = false;
    std::vector<std::string> choices;
    int choiceSelected = -1;
    bool readerRow = false;
    std::vector<std::string> readers;
    int readerSelected = -1;
    bool pinRow = false;
    /// Bumped each time the PIN field is to be emptied.
    std::uint64_t pinClears = 0;
    /// Bumped each time the window is released (hidden and its resources given back).
    std::uint64_t releases = 0;

    bool operator==(const CardWindowState&) const = default;
};

}  // namespace mivora::desktop
