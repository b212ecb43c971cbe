#include "desktop/qt/CardWindowWidget.hpp"

#include <malloc.h>

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "support/Guarded.hpp"

namespace mivora::desktop::qt {

namespace {
// The buttons say clearly which one has the keyboard: the style's own look, and once the
// keyboard has moved in the window, a frame in the highlight colour inside the button that has
// it.
class FocusShownStyle final : public QProxyStyle {
  public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element != CE_PushButton || !(option->state & State_HasFocus) ||
            !(option->state & State_KeyboardFocusChange))
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->setPen(QPen(option->palette.highlight().color(), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(option->rect.adjusted(4, 4, -4, -4));
        painter->restore();
    }
};

// The message line. A word longer than the line (a deep path) is broken where it must, which a
// label never does: it would be clipped at both edges.
class MessageLine final : public QLabel {
  public:
    using QLabel::QLabel;

    [[nodiscard]] int heightForWidth(int width) const override {
        QTextDocument document;
        layOut(document, width);
        return static_cast<int>(std::ceil(document.size().height()));
    }

  protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QTextDocument document;
        const QRect area = contentsRect();
        layOut(document, area.width());
        const int height = static_cast<int>(std::ceil(document.size().height()));
        QAbstractTextDocumentLayout::PaintContext context;
        const auto group = !isEnabled()       ? QPalette::Disabled
                           : isActiveWindow() ? QPalette::Active
                                              : QPalette::Inactive;
        context.palette = palette();
        context.palette.setColor(QPalette::Text, palette().color(group, QPalette::WindowText));
        QPainter painter(this);
        painter.translate(area.left(), area.top() + std::max(0, (area.height() - height) / 2));
        document.documentLayout()->draw(&painter, context);
    }

  private:
    void layOut(QTextDocument& document, int width) const {
        document.setDocumentMargin(0);
        document.setDefaultFont(font());
        QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        document.setDefaultTextOption(option);
        if (textFormat() == Qt::RichText)
            document.setHtml(text());
        else
            document.setPlainText(text());
        document.setTextWidth(width);
    }
};

// The pictures some window holds, by file (event thread only).
std::map<QString, std::weak_ptr<const QPixmap>>& heldPictures() {
    static std::map<QString, std::weak_ptr<const QPixmap>> pictures;
    return pictures;
}
}  // namespace

void runHandler(const std::function<void()>& handler) noexcept {
    support::guarded("Window action failed", [&] {
        if (handler) handler();
    });
}

QFont CardWindowWidget::dialogFont(int pixels) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

CardWindowWidget::CardWindowWidget(QString background, const QString& iconDescription,
                                   const QString& title, const QString& accessibleName,
                                   const QString& accessibleDescription)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      backgroundFile_(std::move(background)),
      message_(new MessageLine(this)),
      ok_(new QPushButton(QStringLiteral("Valider"), this)),
      cancel_(new QPushButton(QStringLiteral("Annuler"), this)) {
    holdPicture();
    setFixedSize(windowWidth, windowHeight);
    setWindowTitle(title);
    setAccessibleName(accessibleName);
    setAccessibleDescription(accessibleDescription);
    QPixmap icon;
    if (icon.load(QStringLiteral(":/images/16X16.png"))) setWindowIcon(QIcon(icon));
    setWindowIconText(iconDescription);
    // Where the person works: the screen of the pointer, each screen at its place on the desktop.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const auto area = screen->geometry();
        move(area.x() + area.width() / 2 - windowWidth / 2,
             area.y() + area.height() / 2 - windowHeight / 2);
    }
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::RichText);
    QPalette palette = message_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, QColor(255, 51, 0));
    message_->setPalette(palette);
    auto* buttonStyle = new FocusShownStyle;
    buttonStyle->setParent(this);
    ok_->setStyle(buttonStyle);
    cancel_->setStyle(buttonStyle);
    connect(ok_, &QPushButton::clicked, this, [this] { runHandler(onValidate); });
    connect(cancel_, &QPushButton::clicked, this, [this] { runHandler(onCancel); });
}

void CardWindowWidget::holdPicture() {
    if (background_) return;
    auto& held = heldPictures()[backgroundFile_];
    background_ = held.lock();
    if (background_) return;
    // Read past the pixmap cache, which would keep every picture once read. A picture that
    // cannot be read leaves the plain background.
    auto picture = std::make_shared<const QPixmap>(QPixmap::fromImage(QImage(backgroundFile_)));
    background_ = picture;
    held = picture;
}

void CardWindowWidget::placeCommon(QRect message, QRect ok, QRect cancel, int roomTop) {
    messagePlace_ = message;
    roomTop_ = roomTop;
    message_->setGeometry(message);
    ok_->setGeometry(ok);
    cancel_->setGeometry(cancel);
}

void CardWindowWidget::fitMessage() {
    // Gaps to the rows above and to the buttons below.
    constexpr int gap = 4;
    QRect place = messagePlace_;
    const int needed = message_->heightForWidth(place.width());
    if (needed > place.height()) {
        int top = roomTop_;
        for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child != message_ && child != ok_ && child != cancel_ && !child->isHidden() &&
                child->geometry().bottom() < place.top())
                top = std::max(top, child->geometry().bottom() + 1 + gap);
        const int bottom = std::min(ok_->y(), cancel_->y()) - gap;
        place.setBottom(std::min(bottom, place.top() + needed) - 1);
        if (place.height() < needed) place.setTop(std::max(top, place.bottom() + 1 - needed));
    }
    message_->setGeometry(place);
}

void CardWindowWidget::render(const CardWindowState& state) {
    // Always queued, also on the event thread: the model calls this under its lock.
    QMetaObject::invokeMethod(
        this, [this, state] { draw(state); }, Qt::QueuedConnection);
}

void CardWindowWidget::draw(const CardWindowState& state) {
    const auto previous = drawn_;
    drawn_ = state;
    // Markup as markup, plain text as text.
    const auto text = QString::fromStdString(state.message);
    message_->setTextFormat(text.startsWith(QStringLiteral("<html>")) ? Qt::RichText
                                                                      : Qt::PlainText);
    message_->setText(text);
    apply(state, previous);
    fitMessage();
    if (state.releases != previous.releases && !keepsNativeWindow()) {
        // Released: hidden, and what the window system holds for it (its native window and the
        // store of its drawn contents) given back with its picture; the next show makes them
        // again, in place.
        hide();
        destroy();
        background_.reset();
        ::malloc_trim(0);
    } else if (state.releases != previous.releases || !state.shown) {
        hide();
    }
    if (state.shown) {
        holdPicture();
        show();
        raise();
        activateWindow();
        focusInput(state);
    }
}

void CardWindowWidget::validateOnEnter(QComboBox& list) { list.installEventFilter(this); }

bool CardWindowWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && qobject_cast<QComboBox*>(watched) != nullptr) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            runHandler(onValidate);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CardWindowWidget::paintEvent(QPaintEvent* event) {
    if (background_ && !background_->isNull()) {
        QPainter painter(this);
        painter.drawPixmap(0, 0, *background_);
    }
    QWidget::paintEvent(event);
}

void CardWindowWidget::closeEvent(QCloseEvent* event) {
    // The window stays; the model answers "Annuler" and ends the process.
    event->ignore();
    runHandler(onCloseRequest);
}

void CardWindowWidget::keyPressEvent(QKeyEvent* event) {
    // Keys the focused child leaves (a closed list, the PIN field, a button) come here. The PIN
    // field validates on Enter itself and passes the key on too; a list's Enter never gets here
    // (validateOnEnter).
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        runHandler(onCancel);
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

}  // namespace mivora::desktop::qt
