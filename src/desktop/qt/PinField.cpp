#include "desktop/qt/PinField.hpp"

#include <QSignalBlocker>

#include "desktop/qt/CardWindowWidget.hpp"

namespace mivora::desktop::qt {

namespace {
// Records of the undo history that a wipe overwrites: more than a PIN takes keys to type.
constexpr int kHistoryEntries = 256;
}  // namespace

PinField::PinField(int pixels, QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setFont(CardWindowWidget::dialogFont(pixels));
    setDragEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Every change a person makes (keys, paste, drop); the wipe's own changes are silent.
    connect(this, &QLineEdit::textEdited, this, [this] { typedInto_ = true; });
    // The history gets its full size now, so that typing never moves it and leaves a copy.
    overwriteHistory();
}

// The field records every typed character for undo, in a list that setText() empties without
// overwriting and that then grows again from its start: one insertion of as many blanks as there
// are records overwrites them all. Without echo there is nothing to lay out meanwhile, and the
// masked echo set back reserves the text's room, so that typing a PIN never moves it either.
void PinField::overwriteHistory() {
    const QSignalBlocker quiet(this);
    setEchoMode(QLineEdit::NoEcho);
    setText(QString());
    insert(QString(kHistoryEntries, u' '));
    setText(QString());
    setEchoMode(QLineEdit::Password);
}

void PinField::wipe() {
    if (!typedInto_ && text().isEmpty()) return;
    // text() shares the field's own buffer: overwriting it through the shared data reaches the
    // field's storage without making a copy.
    const QString shared = text();
    if (shared.data_ptr().isMutable())
        support::cleanse(const_cast<QChar*>(shared.constData()),
                         static_cast<std::size_t>(shared.size()) * sizeof(QChar));
    overwriteHistory();
    typedInto_ = false;
}

support::SecretText PinField::take() {
    QByteArray utf8 = text().toUtf8();
    support::SecretText pin(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    support::cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    wipe();
    return pin;
}

}  // namespace mivora::desktop::qt
