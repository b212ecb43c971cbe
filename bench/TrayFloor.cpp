// The floor of the agent's start on a display: a minimal Qt program with a notification-area
// icon showing the agent's picture and one dialog built (hidden). It prints "icon shown" when
// the icon's window is first on screen, then runs until it is stopped.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cstdio>

namespace {
// Only the icon's window is ever exposed: the dialog stays hidden.
class ShownMark final : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && !marked_) {
            marked_ = true;
            std::puts("icon shown");
            std::fflush(stdout);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool marked_ = false;
};
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Floor"), &dialog));
    layout->addWidget(new QPushButton(QStringLiteral("OK"), &dialog));
    ShownMark mark;
    app.installEventFilter(&mark);
    QSystemTrayIcon icon(QIcon(QPixmap(QStringLiteral(TRAY_FLOOR_PICTURE))));
    icon.show();
    return QApplication::exec();
}
