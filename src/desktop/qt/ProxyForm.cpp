#include "desktop/qt/ProxyForm.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop/qt/AboutBox.hpp"

namespace mivora::desktop::qt {

ProxyForm::ProxyForm(const QString& host, const QString& port, QWidget* parent)
    : QWidget(parent), proxyHostField_(new QLineEdit), proxyPortField_(new QLineEdit) {
    auto* border = new QGroupBox(QStringLiteral("Proxy"));
    auto* title = new QLabel(QStringLiteral("Configuration du proxy http"));
    QFont bold = title->font();
    bold.setBold(true);
    // In pixels, like every other "size 14" text of the shell.
    bold.setPixelSize(14);
    title->setFont(bold);

    const int charWidth = proxyHostField_->fontMetrics().horizontalAdvance(QLatin1Char('m'));
    proxyHostField_->setMinimumWidth(30 * charWidth);
    proxyPortField_->setFixedWidth(120);
    proxyHostField_->setText(host);
    proxyPortField_->setText(port);
    proxyHostField_->installEventFilter(this);
    proxyPortField_->installEventFilter(this);

    auto* rows = new QFormLayout;
    rows->setLabelAlignment(Qt::AlignRight);
    rows->setFormAlignment(Qt::AlignLeft);
    rows->addRow(QStringLiteral("Adresse du proxy :"), proxyHostField_);
    rows->addRow(QStringLiteral("Port :"), proxyPortField_);

    auto* inner = new QVBoxLayout(border);
    inner->setContentsMargins(10, 10, 10, 10);
    inner->addWidget(title);
    inner->addSpacing(10);
    inner->addLayout(rows);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(border);
}

bool ProxyForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QWidget::eventFilter(watched, event);
}

std::optional<ProxyForm::Answer> ProxyForm::ask(const QString& host, const QString& port) {
    QDialog dialog;
    // Both made in the dialog: a box made outside and moved in keeps a Tab order of its own
    // that skips a button under some themes.
    auto* form = new ProxyForm(host, port, &dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // Enter in a field does nothing (the fields keep it); on a button it presses that button,
    // whichever one has the keyboard.
    for (auto* b : buttons->buttons())
        if (auto* p = qobject_cast<QPushButton*>(b)) p->setAutoDefault(true);
    layOutBox(dialog, QStringLiteral("Configuration"), QStyle::SP_MessageBoxQuestion, form,
              buttons);
    if (answerOf(dialog) != QDialog::Accepted) return std::nullopt;
    return Answer{form->host(), form->port()};
}

}  // namespace mivora::desktop::qt
