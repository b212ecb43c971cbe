#include "desktop/qt/QtShell.hpp"

#include <QIcon>
#include <QMessageBox>
#include <QPixmap>

#include "desktop/qt/QtTray.hpp"
#include "support/Guarded.hpp"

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

void QtShell::addTrayIcon(TrayIconId id, TrayIcon icon) {
    std::vector<TrayEntry> entries;
    for (auto& item : icon.menu) {
        std::optional<QFont> font;
        if (item.font) {
            // Sizes in pixels, as the menu's artwork was laid out.
            font = QFont(text(item.font->family));
            font->setPixelSize(item.font->size);
        }
        entries.push_back(
            {item.separator, text(item.label), font, [action = std::move(item.action)] {
                 support::guarded("Menu action failed", [&] {
                     if (action) action();
                 });
             }});
    }
    std::function<void()> activated;
    if (icon.onActivated)
        activated = [a = std::move(icon.onActivated)] {
            support::guarded("Icon action failed", [&] {
                if (a) a();
            });
        };
    auto tray = std::make_unique<QtTray>(text(icon.tooltip), QImage(resource(icon.picture)),
                                         entries, std::move(activated));
    tray->icon().show();
    icons_[id] = std::move(tray);
}

void QtShell::removeTrayIcon(TrayIconId id) {
    auto it = icons_.find(id);
    if (it == icons_.end()) return;
    it->second->remove();
    icons_.erase(it);
}

void QtShell::removeTrayIcons() {
    for (auto& [id, tray] : icons_) tray->remove();
    icons_.clear();
}

void QtShell::showMessage(const MessageBox& what) {
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    decorate(*box, what);
    box->setModal(false);
    box->show();
}

}  // namespace mivora::desktop::qt
