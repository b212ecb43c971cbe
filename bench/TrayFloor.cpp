// The floor of the agent's start on a display: a minimal Qt program with a notification-area
// icon showing the agent's picture and one dialog built (hidden). It prints "icon shown" when
// the icon's window is first on screen, then runs until it is stopped. With "--orders", it shows
// its dialog at each "s" read on its descriptor 3 (Escape closes it, as a person would): the use
// the agent's card windows are compared with.
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
// Only the icon's window is exposed until the dialog is first shown.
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
    const bool withOrders = argc > 1 && std::strcmp(argv[argc - 1], "--orders") == 0;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Floor"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Floor"), &dialog));
    layout->addWidget(new QPushButton(QStringLiteral("OK"), &dialog));
    ShownMark mark;
    app.installEventFilter(&mark);
    QSystemTrayIcon icon(QIcon(QPixmap(QStringLiteral(TRAY_FLOOR_PICTURE))));
    icon.show();
    std::unique_ptr<QSocketNotifier> orders;
    if (withOrders) {
        orders = std::make_unique<QSocketNotifier>(3, QSocketNotifier::Read);
        QObject::connect(orders.get(), &QSocketNotifier::activated, [&] {
            char order = 0;
            if (::read(3, &order, 1) != 1) {
                orders->setEnabled(false);
                return;
            }
            if (order == 's') dialog.show();
        });
    }
    return QApplication::exec();
}
