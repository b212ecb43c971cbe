/*
 * Stands in for the whole desktop in a test: no call shows anything or waits for a user. Each
 * question is answered on the caller's thread from the public script fields, and what was asked is
 * kept in the public record fields. The PIN, Vitale and CPS calls share these fields, so a test
 * sees one merged record and not one per window. Nothing is locked, so set the script before
 * another thread calls and read the records once that call is done.
 */
#pragma once
// The desktop port answered from a script, recording what it was asked.
#include <deque>
#include <mutex>

#include "desktop/Desktop.hpp"

namespace mivora::desktop::testing {

class ScriptedDesktop final : public Desktop {
  public:
    void run() override {}
    void quit() override {}
    void runOnEventThread(std::function<void()> task) override {
        if (task) task();
    }

    [[nodiscard]] bool trayAvailable() const override { return tray; }
    std::optional<TrayIconId> addTrayIcon(TrayIcon icon) override {
        icons.push_back(std::move(icon));
        // The id is the count after the push, so the first icon gets 1 and an icon is found at
        // icons[id - 1]. This holds because removal only records the id and leaves icons as it is.
        return static_cast<TrayIconId>(icons.size());
    }
    void removeTrayIcon(TrayIconId id) override { removed.push_back(id); }
    void removeTrayIcons() noexcept override {}
    void showMessage(const MessageBox& box) override { messages.push_back(box.text); }
    bool confirm(const MessageBox&) override { return false; }

    void pinShowError(const std::string& message, const ReaderAccess& access) override {
        messages.push_back(message);
        lastReaders = access.list ? access.list() : std::vector<ReaderEntry>{};
    }
    std::optional<std::string> pinAsk(const ReaderAccess& access) override {
        lastReaders = access.list ? access.list() : std::vector<ReaderEntry>{};
        // Chooses the last listed reader before answering: with readers A and B, select gets the
        // id of B. Either function may be unset, and calling an empty std::function would throw.
        if (!lastReaders.empty() && access.select) access.select(lastReaders.back().id);
        return next(pins);
    }
    int pinSelectActivity(const std::vector<std::string>& activities) override {
        lastEntries = activities;
        return activity;
    }

    void vitaleShowError(const std::string& markup) override { messages.push_back(markup); }
    bool vitaleWaitUserAction(const std::string& markup) override {
        messages.push_back(markup);
        return answer;
    }
    std::optional<int> vitaleSelectBeneficiaire(const std::vector<std::string>& entries) override {
        lastEntries = entries;
        return beneficiary;
    }
    std::optional<std::string> vitaleSetReaders(const std::vector<ReaderEntry>& readers) override {
        lastReaders = readers;
        return reported;
    }

    std::optional<std::string> cpsCardGetPin(const std::optional<std::string>& message) override {
        messages.push_back(message.value_or("<none>"));
        return next(pins);
    }
    bool cpsCardWaitUserAction(const std::string& markup) override {
        // Goes through the Vitale method, so both windows give the same answer and log to the same
        // messages.
        return vitaleWaitUserAction(markup);
    }
    void cpsCardShowError(const std::string& markup) override { messages.push_back(markup); }
    std::optional<std::string> cpsCardSetReaders(const std::vector<ReaderEntry>& readers) override {
        return vitaleSetReaders(readers);
    }

    // The script.
    bool tray = false;
    std::deque<std::optional<std::string>> pins;  // empty: cancelled
    int activity = 0;
    bool answer = true;
    std::optional<int> beneficiary;
    std::optional<std::string> reported;

    // What was asked.
    std::vector<TrayIcon> icons;
    std::vector<TrayIconId> removed;
    std::vector<std::string> messages;
    std::vector<std::string> lastEntries;
    std::vector<ReaderEntry> lastReaders;

  private:
    static std::optional<std::string> next(std::deque<std::optional<std::string>>& script) {
        if (script.empty()) return std::nullopt;
        auto v = script.front();
        // Each ask uses up one entry: a script holding just "1234" gives it once, then nullopt.
        script.pop_front();
        return v;
    }
};

}  // namespace mivora::desktop::testing
