/*
 * Lays out the rows of two card windows in fixed pixels and redraws them from the model's state.
 * The base class's draw calls apply with the new state and the last one drawn, then focusInput
 * once the window is on screen. Positions are worked out from the bottom right: the buttons, the
 * message line above them, then the input rows, so moving one shifts those above it. User actions
 * leave through the handler members, run by runHandler.
 */
#include "desktop/qt/CardWindowViews.hpp"

#include "desktop/qt/PinWindowView.hpp"

namespace mivora::desktop::qt {

namespace {
// Both windows: "Annuler", a related gap, "Valider", 12 px to the right edge, a standard margin
// to the bottom edge.
constexpr int buttonWidth = 80;
constexpr int buttonHeight = 25;
constexpr int buttonTop = CardWindowWidget::windowHeight - 12 - buttonHeight;
const QRect okPlace(CardWindowWidget::windowWidth - 12 - buttonWidth, buttonTop, buttonWidth,
                    buttonHeight);
// Starts at 514 - 12 - 160 - 6 = 336 and ends at 416, 6 px before "Valider" at 422.
const QRect cancelPlace(CardWindowWidget::windowWidth - 12 - 2 * buttonWidth - 6, buttonTop,
                        buttonWidth, buttonHeight);

// Without a group, setColor covers all of them, so the text stays white in an inactive window too.
void whiteText(QLabel& label) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label.setPalette(palette);
}
}  // namespace

VitaleCardWindowView::VitaleCardWindowView()
    : CardWindowWidget(QStringLiteral(":/images/background-vitale.png"),
                       QStringLiteral("ORVENEL Vitale"), QStringLiteral("Vitale"),
                       QStringLiteral("Vitale "), QStringLiteral("Orvenel Vitale frame")),
      beneficiaireLabel_(new QLabel(QStringLiteral("Bénéficiaires"), this)),
      beneficiaireList_(new QComboBox(this)),
      cardReaderLabel_(new QLabel(QStringLiteral("Lecteur de carte"), this)),
      cardReaderList_(new QComboBox(this)) {
    for (auto* label : {beneficiaireLabel_, cardReaderLabel_}) {
        label->setFont(dialogFont(14));
        whiteText(*label);
    }
    beneficiaireList_->setEditable(false);
    beneficiaireList_->setMaxVisibleItems(30);
    // Rows end 42 px from the right edge: the message line 401 wide and 46 high, 33 px above
    // the buttons; the beneficiary row above it, its list 300 wide.
    const int right = windowWidth - 42;
    // With right at 472 and buttonTop at 300 this starts at x 71, y 221. The row above then lies
    // at y 187, its list at x 172 and its label at x 56.
    const QRect message(right - 401, buttonTop - 33 - 46, 401, 46);
    const int rowTop = message.top() - 12 - 22;
    beneficiaireList_->setGeometry(right - 300, rowTop, 300, 22);
    beneficiaireLabel_->setGeometry(right - 300 - 6 - 110, rowTop, 110, 22);
    // Same place as the beneficiary row: the two would overlap if both were shown.
    cardReaderList_->setGeometry(right - 300, rowTop, 300, 22);
    cardReaderLabel_->setGeometry(right - 300 - 6 - 110, rowTop, 110, 22);
    // A long message may climb to y 163 while the rows are hidden; with the beneficiary row shown,
    // fitMessage stops it at 187 + 22 + 4 = 213.
    placeCommon(message, okPlace, cancelPlace, 163);
    validateOnEnter(*beneficiaireList_);
    // The handler is looked up at each signal, so it may be assigned after construction; until
    // then a change of index does nothing.
    connect(beneficiaireList_, &QComboBox::currentIndexChanged, this, [this](int index) {
        runHandler([&] {
            if (onChoiceSelected) onChoiceSelected(index);
        });
    });
    // Hidden explicitly, because Qt shows children along with their parent. Later, apply brings
    // back the beneficiary row when choiceRow is set.
    cardReaderLabel_->hide();
    cardReaderList_->hide();
    beneficiaireLabel_->hide();
    beneficiaireList_->hide();
}

void VitaleCardWindowView::apply(const CardWindowState& state, const CardWindowState& previous) {
    beneficiaireLabel_->setVisible(state.choiceRow);
    beneficiaireList_->setVisible(state.choiceRow);
    // Compared with the list's own index, not the previous state: when the user picks entry 2 and
    // the model's state then says 2, nothing is refilled, while a selection that differs from the
    // screen is put back.
    if (state.choices != previous.choices ||
        state.choiceSelected != beneficiaireList_->currentIndex())
        fill(*beneficiaireList_, state.choices, state.choiceSelected);
    if (state.readers != previous.readers)
        fill(*cardReaderList_, state.readers, state.readerSelected);
}

void VitaleCardWindowView::focusInput(const CardWindowState& state) {
    // Down and Enter work on the list at once.
    if (state.choiceRow) beneficiaireList_->setFocus();
}

CpsCardWindowView::CpsCardWindowView()
    : CardWindowWidget(QStringLiteral(":/images/background-cps.png"), QStringLiteral("ORVENEL CPS"),
                       QStringLiteral("CPS"), QStringLiteral("CPS "),
                       QStringLiteral("Orvenel CPS frame")),
      cardReaderLabel_(new QLabel(QStringLiteral("Lecteur de carte"), this)),
      cardReaderList_(new QComboBox(this)),
      pinLabel_(new QLabel(QStringLiteral("Code Pin"), this)),
      pinPasswordField_(new PinField(18, this)) {
    cardReaderLabel_->setFont(dialogFont(14));
    pinLabel_->setFont(dialogFont(14));
    // A block ending 75 px from the right edge: "Code Pin" 317 wide then the 72 px field, the
    // message line 53 high and 18 px above the buttons.
    const int blockRight = windowWidth - 75;
    // 439 - 317 - 6 - 72 = 44. The message line then starts at y 229, the PIN row at y 198 and the
    // reader row at y 159.
    const int blockLeft = blockRight - 317 - 6 - 72;
    const QRect message(blockLeft, buttonTop - 18 - 53, blockRight - blockLeft, 53);
    const int pinTop = message.top() - 6 - 25;
    pinLabel_->setGeometry(blockLeft, pinTop, 317, 25);
    pinPasswordField_->setGeometry(blockRight - 72, pinTop, 72, 25);
    cardReaderLabel_->setGeometry(blockLeft, pinTop - 14 - 25, 120, 25);
    cardReaderList_->setGeometry(blockRight - 290, pinTop - 14 - 25, 290, 25);
    placeCommon(message, okPlace, cancelPlace, 165);
    // Drawn in the disabled style, as the window has always shown it.
    messageLabel()->setEnabled(false);
    // Enter also reaches keyPressEvent, which presses a button only if one has the focus, so the
    // PIN is validated once.
    connect(pinPasswordField_, &QLineEdit::returnPressed, this, [this] { runHandler(onValidate); });
    // The PIN row needs no hiding here: draw runs apply, which sets its visibility, before it
    // shows the window.
    cardReaderLabel_->hide();
    cardReaderList_->hide();
}

// Touches a widget, so it must run on the event thread.
support::SecretText CpsCardWindowView::takePin() { return pinPasswordField_->take(); }

void CpsCardWindowView::apply(const CardWindowState& state, const CardWindowState& previous) {
    // The wipe follows a change of pinClears, so a redraw for another reason, such as a new
    // message, keeps what has been typed.
    if (state.pinClears != previous.pinClears) pinPasswordField_->wipe();
    pinLabel_->setVisible(state.pinRow);
    pinPasswordField_->setVisible(state.pinRow);
    if (state.readers != previous.readers)
        fill(*cardReaderList_, state.readers, state.readerSelected);
}

void CpsCardWindowView::focusInput(const CardWindowState& state) {
    // Without a PIN row the focus stays where it was.
    if (state.pinRow) pinPasswordField_->setFocus();
}

}  // namespace mivora::desktop::qt
