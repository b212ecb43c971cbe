// The floor of the PIN window's show: a bare Qt dialog, built and shown at an "s" read on its
// descriptor 3, hidden at an "h", shown again at the next "s".
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QDialog> dialog;
    QSocketNotifier orders(3, QSocketNotifier::Read);
    QObject::connect(&orders, &QSocketNotifier::activated, [&] {
        char order = 0;
        if (::read(3, &order, 1) != 1) {
            QApplication::quit();
            return;
        }
        if (order == 'h') {
            if (dialog) dialog->hide();
            return;
        }
        if (!dialog) {
            dialog = std::make_unique<QDialog>();
            dialog->setWindowTitle(QStringLiteral("Floor"));
            auto* layout = new QVBoxLayout(dialog.get());
            layout->addWidget(new QLabel(QStringLiteral("Code Pin")));
            auto* field = new QLineEdit;
            field->setEchoMode(QLineEdit::Password);
            layout->addWidget(field);
            auto* buttons = new QHBoxLayout;
            buttons->addWidget(new QPushButton(QStringLiteral("Annuler")));
            buttons->addWidget(new QPushButton(QStringLiteral("Valider")));
            layout->addLayout(buttons);
        }
        dialog->show();
    });
    return QApplication::exec();
}
