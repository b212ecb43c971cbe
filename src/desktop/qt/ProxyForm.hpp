#pragma once
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <optional>

namespace mivora::desktop::qt {

/// The proxy form: "Adresse du proxy :" and "Port :" under a bold title, in a border "Proxy".
/// Enter in a field does nothing (it does not confirm the dialog).
class ProxyForm final : public QWidget {
  public:
    ProxyForm(const QString& host, const QString& port, QWidget* parent = nullptr);

    [[nodiscard]] QString host() const { return proxyHostField_->text(); }
    [[nodiscard]] QString port() const { return proxyPortField_->text(); }
    [[nodiscard]] QLineEdit& proxyHostField() { return *proxyHostField_; }
    [[nodiscard]] QLineEdit& proxyPortField() { return *proxyPortField_; }

    struct Answer {
        QString host;
        QString port;
    };
    /// The "Configuration" dialog (question icon, OK and Cancel, no owner, centred), which blocks
    /// no other window: the fields' texts on OK, nothing on Cancel or close.
    [[nodiscard]] static std::optional<Answer> ask(const QString& host, const QString& port);

    /// Swallows Enter in the fields.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* proxyHostField_;
    QLineEdit* proxyPortField_;
};

}  // namespace mivora::desktop::qt
