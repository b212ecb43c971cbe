/*
 * Lays out the CPS PIN window at fixed positions and keeps its widgets in step with the
 * CardWindowState passed to apply(). Choices made in the two lists, and Enter in the PIN field, go
 * out through the on... handlers, each run by runHandler(). Changes coming from the state go in
 * through fill(), which is silent, so a state being drawn is not reported back as a person's
 * choice.
 */
#include "desktop/qt/PinWindowView.hpp"

#include <QSignalBlocker>

namespace mivora::desktop::qt {

// Adding to an emptied combo box makes Qt select the first entry, so the wanted index is set last;
// -1 leaves nothing selected.
void fill(QComboBox& list, const std::vector<std::string>& entries, int selected) {
    const QSignalBlocker quiet(list);
    list.clear();
    for (const auto& entry : entries) list.addItem(QString::fromStdString(entry));
    list.setCurrentIndex(selected);
}

PinWindowView::PinWindowView()
    : CardWindowWidget(QStringLiteral(":/images/background-cps.png"), QStringLiteral("ORVENEL CPS"),
                       QStringLiteral("CPS"), QStringLiteral("CPS "),
                       QStringLiteral("Orvenel CPS frame")),
      structureLabel_(new QLabel(QStringLiteral("Structure"), this)),
      structureList_(new QComboBox(this)),
      cardReaderLabel_(new QLabel(QStringLiteral("Lecteur"), this)),
      cardReaderList_(new QComboBox(this)),
      pinLabel_(new QLabel(QStringLiteral("Code Pin"), this)),
      pinPasswordField_(new PinField(18, this)) {
    for (auto* label : {structureLabel_, cardReaderLabel_, pinLabel_})
        label->setFont(dialogFont(14));
    // Left margin 23, rows ending 27 from the right edge, the picture's header above 112.
    structureLabel_->setGeometry(23, 112, 200, 20);
    structureList_->setGeometry(23, 134, 485, 29);
    // The reader row starts at y 112 like the structure label, so a state showing both rows would
    // draw one over the other.
    cardReaderLabel_->setGeometry(23, 112, 62, 29);
    // x is counted back from the right edge: 514 - 27 - 396 = 91, 6 px after the label's end at
    // 85.
    cardReaderList_->setGeometry(514 - 27 - 396, 112, 396, 29);
    pinLabel_->setGeometry(23, 159, 82, 29);
    pinPasswordField_->setGeometry(514 - 27 - 79, 159, 79, 29);
    placeCommon(QRect(23, 201, 471, 22), QRect(514 - 34 - 90, 337 - 23 - 30, 90, 30),
                QRect(514 - 34 - 90 - 6 - 90, 337 - 23 - 30, 90, 30), 112);
    // The handlers are looked up when the signal fires, so they may be set after construction.
    connect(pinPasswordField_, &QLineEdit::returnPressed, this, [this] { runHandler(onValidate); });
    connect(cardReaderList_, &QComboBox::currentIndexChanged, this, [this](int index) {
        runHandler([&] {
            if (onReaderSelected) onReaderSelected(index);
        });
    });
    validateOnEnter(*structureList_);
    validateOnEnter(*cardReaderList_);
    connect(structureList_, &QComboBox::currentIndexChanged, this, [this](int index) {
        runHandler([&] {
            if (onChoiceSelected) onChoiceSelected(index);
        });
    });
}

support::SecretText PinWindowView::takePin() { return pinPasswordField_->take(); }

void PinWindowView::apply(const CardWindowState& state, const CardWindowState& previous) {
    // Only a change of pinClears wipes the field; other states leave a half-typed PIN alone.
    if (state.pinClears != previous.pinClears) pinPasswordField_->wipe();
    structureLabel_->setVisible(state.choiceRow);
    structureList_->setVisible(state.choiceRow);
    cardReaderLabel_->setVisible(state.readerRow);
    cardReaderList_->setVisible(state.readerRow);
    pinLabel_->setVisible(state.pinRow);
    pinPasswordField_->setVisible(state.pinRow);
    // The index is compared with the list's own, not the previous state's: if a person moved to 2
    // and the state still says 0, the list returns to 0.
    if (state.choices != previous.choices || state.choiceSelected != structureList_->currentIndex())
        fill(*structureList_, state.choices, state.choiceSelected);
    if (state.readers != previous.readers ||
        state.readerSelected != cardReaderList_->currentIndex())
        fill(*cardReaderList_, state.readers, state.readerSelected);
}

// With neither row shown, the focus stays where it is, even if the reader row is visible.
void PinWindowView::focusInput(const CardWindowState& state) {
    if (state.pinRow)
        pinPasswordField_->setFocus();
    else if (state.choiceRow)
        structureList_->setFocus();
}

}  // namespace mivora::desktop::qt
