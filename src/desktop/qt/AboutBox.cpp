#include "desktop/qt/AboutBox.hpp"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace mivora::desktop::qt {

void centreOnScreen(QWidget& window) {
    window.adjustSize();
    auto* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // The room a window manager's frame takes around a window, as far as it is known before the
    // window is shown: the side borders and the title bar.
    const QSize frame(2 * 10, 40);
    const QSize room = area.size() - frame;
    // Its own size (which the toolkit's adjustment caps at two thirds of the screen) where the
    // screen's free area has the room; fitted to it where not, so that its buttons stay in reach.
    const QSize own = window.sizeHint().expandedTo(window.minimumSizeHint());
    window.resize(own.boundedTo(room));
    if (own.width() <= room.width() && own.height() <= room.height()) {
        window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
        return;
    }
    // Placed with its frame inside the free area.
    const QSize outer = window.size() + frame;
    window.move(area.x() + std::max(0, (area.width() - outer.width()) / 2),
                area.y() + std::max(0, (area.height() - outer.height()) / 2));
}

void layOutBox(QDialog& dialog, const QString& title, QStyle::StandardPixmap icon, QWidget* content,
               QDialogButtonBox* buttons) {
    dialog.setWindowTitle(title);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(dialog.style()->standardIcon(icon).pixmap(32, 32));
    iconLabel->setAlignment(Qt::AlignTop);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* top = new QHBoxLayout;
    top->addWidget(iconLabel);
    top->addWidget(content);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(top);
    layout->addWidget(buttons);
    centreOnScreen(dialog);
}

int answerOf(QDialog& dialog) {
    // Not QDialog::exec(), which makes the box modal to the whole application: a card window
    // shown over it would take no input, and the backend waits on that window.
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec(QEventLoop::DialogExec);
    return dialog.result();
}

AboutBox::AboutBox(const QString& title, const QImage& picture, const QFont& font,
                   const std::vector<AboutPiece>& pieces)
    : QDialog(nullptr), textPane_(new QTextEdit(this)) {
    setWindowTitle(title);
    setModal(false);
    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(picture));
    icon->setAlignment(Qt::AlignTop);

    textPane_->setReadOnly(true);
    textPane_->setFrameShape(QFrame::NoFrame);
    textPane_->viewport()->setAutoFillBackground(false);
    textPane_->setAttribute(Qt::WA_TranslucentBackground);
    textPane_->setStyleSheet("QTextEdit { background: transparent; }");
    textPane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textPane_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textPane_->setLineWrapMode(QTextEdit::NoWrap);

    QTextCharFormat format;
    format.setFont(font);
    QTextCursor cursor(textPane_->document());
    int images = 0;
    for (const auto& piece : pieces) {
        if (piece.image) {
            const QUrl name(QStringLiteral("dot%1").arg(images++));
            textPane_->document()->addResource(QTextDocument::ImageResource, name, *piece.image);
            QTextImageFormat image;
            image.setName(name.toString());
            image.setWidth(piece.image->width());
            image.setHeight(piece.image->height());
            image.setVerticalAlignment(QTextCharFormat::AlignMiddle);
            cursor.insertImage(image);
        } else {
            // Plain text: the pieces' line breaks become paragraphs.
            cursor.insertText(piece.text, format);
        }
    }
    textPane_->document()->setDocumentMargin(0);
    const QSizeF size = textPane_->document()->size();
    textPane_->setFixedSize(static_cast<int>(size.width()) + 8,
                            static_cast<int>(size.height()) + 4);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0);
    layout->addWidget(textPane_, 0, 1);
    layout->addWidget(buttons, 1, 0, 1, 2);
}

AboutBox* AboutBox::open(const QString& title, const QImage& picture, const QFont& font,
                         const std::vector<AboutPiece>& pieces) {
    auto* box = new AboutBox(title, picture, font, pieces);
    box->setAttribute(Qt::WA_DeleteOnClose);
    centreOnScreen(*box);
    box->show();
    return box;
}

}  // namespace mivora::desktop::qt
