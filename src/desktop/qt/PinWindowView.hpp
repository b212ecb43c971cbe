#pragma once
#include <QComboBox>
#include <QLineEdit>
#include <string>

#include "desktop/qt/CardWindowWidget.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop::qt {

/// The CPS PIN window on screen: the structure row, the reader row, the PIN row, the error
/// line and the buttons.
class PinWindowView final : public CardWindowWidget {
  public:
    PinWindowView();

    /// The characters typed, taken out of the field (the field is emptied).
    [[nodiscard]] support::SecretText takePin();

    std::function<void(int)> onReaderSelected;
    std::function<void(int)> onChoiceSelected;

    [[nodiscard]] QLabel* structureLabel() const { return structureLabel_; }
    [[nodiscard]] QComboBox* structureList() const { return structureList_; }
    [[nodiscard]] QLabel* cardReaderLabel() const { return cardReaderLabel_; }
    [[nodiscard]] QComboBox* cardReaderList() const { return cardReaderList_; }
    [[nodiscard]] QLabel* pinLabel() const { return pinLabel_; }
    [[nodiscard]] QLineEdit* pinPasswordField() const { return pinPasswordField_; }

  protected:
    void apply(const CardWindowState& state, const CardWindowState& previous) override;
    void focusInput(const CardWindowState& state) override;

  private:
    QLabel* structureLabel_;
    QComboBox* structureList_;
    QLabel* cardReaderLabel_;
    QComboBox* cardReaderList_;
    QLabel* pinLabel_;
    QLineEdit* pinPasswordField_;
};

/// Fills a list with the entries and selects one, without telling anybody.
void fill(QComboBox& list, const std::vector<std::string>& entries, int selected);

/// A masked PIN field: right-aligned, no undo history, no drag, no copy.
void makePinField(QLineEdit& field, int pixels);

/// Takes the characters out of a PIN field, leaving it wiped and empty.
[[nodiscard]] support::SecretText takeText(QLineEdit& field);

/// Overwrites a PIN field's characters where the field keeps them (its text and its undo
/// history), then empties it.
void wipeField(QLineEdit& field);

}  // namespace mivora::desktop::qt
