#pragma once
#include <QComboBox>
#include <string>

#include "desktop/qt/CardWindowWidget.hpp"
#include "desktop/qt/PinField.hpp"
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
    [[nodiscard]] PinField* pinPasswordField() const { return pinPasswordField_; }

  protected:
    void apply(const CardWindowState& state, const CardWindowState& previous) override;
    void focusInput(const CardWindowState& state) override;
    /// Asked for at every CPS read: shown again as quickly as a dialog.
    [[nodiscard]] bool keepsNativeWindow() const override { return true; }

  private:
    QLabel* structureLabel_;
    QComboBox* structureList_;
    QLabel* cardReaderLabel_;
    QComboBox* cardReaderList_;
    QLabel* pinLabel_;
    PinField* pinPasswordField_;
};

/// Fills a list with the entries and selects one, without telling anybody.
void fill(QComboBox& list, const std::vector<std::string>& entries, int selected);

}  // namespace mivora::desktop::qt
