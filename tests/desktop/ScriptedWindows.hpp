/*
 * Gives the tray and each window a scripted double of its own, so a test that uses several can
 * tell which one was called. Answers come from public fields, and the arguments are kept in public
 * vectors beside them. PINs are used up one by one through next, while the other answers stay the
 * same until the test changes them. There are no locks: set a script before another thread calls,
 * and read the records after that call has finished.
 */
#pragma once
// Parts of the desktop port answered from a script, recording what they were asked.
#include <deque>
#include <string>
#include <vector>

#include "desktop/CpsCardWindow.hpp"
#include "desktop/PinWindow.hpp"
#include "desktop/Tray.hpp"
#include "desktop/VitaleCardWindow.hpp"

namespace mivora::desktop::testing {

class ScriptedTray final : public Tray {
  public:
    [[nodiscard]] bool available() const override { return tray; }
    [[nodiscard]] std::string absence() const override { return tray ? "" : "no area"; }
    std::optional<TrayIconId> addIcon(TrayIcon icon) override {
        icons.push_back(std::move(icon));
        // Ids follow the number of icons ever added: after two icons with ids 1 and 2, a third
        // gets 3 even if the first was removed, because removeIcon leaves icons untouched.
        return static_cast<TrayIconId>(icons.size());
    }
    void removeIcon(TrayIconId id) override { removed.push_back(id); }
    void removeIcons(IconTaken) noexcept override {}

    bool tray = false;
    std::vector<TrayIcon> icons;
    std::vector<TrayIconId> removed;
};

/// Each answer taken from the front of its script; an empty script answers "cancel".
inline std::optional<support::SecretText> next(std::deque<std::optional<std::string>>& script) {
    if (script.empty()) return std::nullopt;
    auto v = script.front();
    script.pop_front();
    // An entry without a value is a cancel in the middle of a script, and it is used up like the
    // others: nullopt followed by "1234" cancels the first ask and answers the second.
    if (!v) return std::nullopt;
    return support::SecretText(*v);
}

class ScriptedPinWindow final : public PinWindow {
  public:
    void showError(const std::string& message, const ReaderAccess& access) override {
        messages.push_back(message);
        lastReaders = access.list ? access.list() : std::vector<ReaderEntry>{};
    }
    std::optional<support::SecretText> getPin(const ReaderAccess& access) override {
        // Holds only the latest listing. Without a list function it becomes empty, and then no
        // reader is selected either.
        lastReaders = access.list ? access.list() : std::vector<ReaderEntry>{};
        if (!lastReaders.empty() && access.select) access.select(lastReaders.back().id);
        return next(pins);
    }
    int selectActivity(const std::vector<std::string>& activities) override {
        lastEntries = activities;
        return activity;
    }

    std::deque<std::optional<std::string>> pins;
    int activity = 0;
    std::vector<std::string> messages;
    std::vector<std::string> lastEntries;
    std::vector<ReaderEntry> lastReaders;
};

class ScriptedVitaleCardWindow final : public VitaleCardWindow {
  public:
    void showError(const std::string& markup) override { calls.push_back("showError " + markup); }
    bool waitUserAction(const std::string& markup) override {
        calls.push_back("wait " + markup);
        return answer;
    }
    std::optional<int> selectBeneficiaire(const std::vector<std::string>& entries) override {
        // Only the count goes into the log, as "select 3" for three entries; the entries
        // themselves are in lastEntries.
        calls.push_back("select " + std::to_string(entries.size()));
        lastEntries = entries;
        return beneficiary;
    }
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override {
        calls.push_back("setReaders " + std::to_string(readers.size()));
        lastReaders = readers;
        return reported;
    }

    bool answer = true;
    std::optional<int> beneficiary;
    std::optional<std::string> reported;
    std::vector<std::string> calls;
    std::vector<std::string> lastEntries;
    std::vector<ReaderEntry> lastReaders;
};

class ScriptedCpsCardWindow final : public CpsCardWindow {
  public:
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override {
        // A missing message is logged with a marker of its own, which keeps it apart from an empty
        // one.
        calls.push_back("getPin " + message.value_or("<none>"));
        return next(pins);
    }
    bool waitUserAction(const std::string& markup) override {
        calls.push_back("wait " + markup);
        return answer;
    }
    void showError(const std::string& markup) override { calls.push_back("showError " + markup); }
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override {
        calls.push_back("setReaders " + std::to_string(readers.size()));
        lastReaders = readers;
        return reported;
    }

    std::deque<std::optional<std::string>> pins;
    bool answer = true;
    std::optional<std::string> reported;
    std::vector<std::string> calls;
    std::vector<ReaderEntry> lastReaders;
};

}  // namespace mivora::desktop::testing
