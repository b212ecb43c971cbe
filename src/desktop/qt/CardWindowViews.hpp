#pragma once
// The Vitale side's two card windows on screen.
#include <QComboBox>
#include <string>

#include "desktop/qt/CardWindowWidget.hpp"
#include "desktop/qt/PinField.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop::qt {

/// The patient card window: the beneficiary row, a reader row never shown, the message line
/// and the buttons, over the Vitale picture.
class VitaleCardWindowView final : public CardWindowWidget {
  public:
    VitaleCardWindowView();

    std::function<void(int)> onChoiceSelected;

    [[nodiscard]] QLabel* beneficiaireLabel() const { return beneficiaireLabel_; }
    [[nodiscard]] QComboBox* beneficiaireList() const { return beneficiaireList_; }
    [[nodiscard]] QLabel* cardReaderLabel() const { return cardReaderLabel_; }
    [[nodiscard]] QComboBox* cardReaderList() const { return cardReaderList_; }

  protected:
    void apply(const CardWindowState& state, const CardWindowState& previous) override;
    void focusInput(const CardWindowState& state) override;

  private:
    QLabel* beneficiaireLabel_;
    QComboBox* beneficiaireList_;
    QLabel* cardReaderLabel_;
    QComboBox* cardReaderList_;
};

/// The CPS card window of the Vitale side: a reader row never shown, the PIN row, the message
/// line (drawn disabled) and the buttons, over the CPS picture.
class CpsCardWindowView final : public CardWindowWidget {
  public:
    CpsCardWindowView();

    /// The characters typed, taken out of the field (the field is emptied).
    [[nodiscard]] support::SecretText takePin();

    [[nodiscard]] QLabel* cardReaderLabel() const { return cardReaderLabel_; }
    [[nodiscard]] QComboBox* cardReaderList() const { return cardReaderList_; }
    [[nodiscard]] QLabel* pinLabel() const { return pinLabel_; }
    [[nodiscard]] PinField* pinPasswordField() const { return pinPasswordField_; }

  protected:
    void apply(const CardWindowState& state, const CardWindowState& previous) override;
    void focusInput(const CardWindowState& state) override;

  private:
    QLabel* cardReaderLabel_;
    QComboBox* cardReaderList_;
    QLabel* pinLabel_;
    PinField* pinPasswordField_;
};

}  // namespace mivora::desktop::qt
