#include "desktop/qt/QtShell.hpp"

#include <QIcon>
#include <QMessageBox>
#include <QPixmap>

#include "desktop/Guarded.hpp"

namespace mivora::desktop::qt {

namespace {
QString text(const std::string& s) { return QString::fromStdString(s); }

QString resource(const std::string& picture) { return text(":/" + picture); }

QMessageBox::Icon standardIcon(BoxKind kind) {
    switch (kind) {
        case BoxKind::warning:
            return QMessageBox::Warning;
        case BoxKind::error:
            return QMessageBox::Critical;
        case BoxKind::question:
            return QMessageBox::Question;
        case BoxKind::information:
            break;
    }
    return QMessageBox::Information;
}

void decorate(QMessageBox& box, const MessageBox& what) {
    box.setWindowTitle(text(what.title));
    box.setText(text(what.text));
    QPixmap picture;
    if (!what.picture.empty() && picture.load(resource(what.picture)))
        box.setIconPixmap(picture);
    else
        box.setIcon(standardIcon(what.kind));
}
}  // namespace

QtShell::QtShell() = default;
QtShell::~QtShell() = default;

bool QtShell::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtShell::addTrayIcon(TrayIconId id, TrayIcon icon) {
    Icon entry;
    entry.menu = std::make_unique<QMenu>();
    for (auto& item : icon.menu) {
        if (item.separator) {
            entry.menu->addSeparator();
            continue;
        }
        entry.menu->addAction(text(item.label), [action = std::move(item.action)] {
            runGuarded(action, "Menu action");
        });
    }
    entry.icon = std::make_unique<QSystemTrayIcon>(QIcon(resource(icon.picture)));
    if (!icon.tooltip.empty()) entry.icon->setToolTip(text(icon.tooltip));
    entry.icon->setContextMenu(entry.menu.get());
    if (icon.onActivated) {
        QObject::connect(entry.icon.get(), &QSystemTrayIcon::activated,
                         [activated = std::move(icon.onActivated)](auto reason) {
                             if (reason == QSystemTrayIcon::Context) return;
                             runGuarded(activated, "Icon action");
                         });
    }
    entry.icon->show();
    icons_[id] = std::move(entry);
}

void QtShell::removeTrayIcon(TrayIconId id) {
    auto it = icons_.find(id);
    if (it == icons_.end()) return;
    it->second.icon->hide();
    icons_.erase(it);
}

void QtShell::removeTrayIcons() {
    for (auto& [id, entry] : icons_) entry.icon->hide();
    icons_.clear();
}

void QtShell::showMessage(const MessageBox& what) {
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    decorate(*box, what);
    box->setModal(false);
    box->show();
}

bool QtShell::confirm(const MessageBox& what) {
    QMessageBox box;
    decorate(box, what);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace mivora::desktop::qt
