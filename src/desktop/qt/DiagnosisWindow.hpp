#pragma once
#include <QPlainTextEdit>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <utility>
#include <vector>

namespace mivora::desktop::qt {

/// The diagnosis panel: the status table ("Description", "Statut"), a separator, "Détail :" and
/// the report's JSON text.
class DiagnostiquePanel final : public QWidget {
  public:
    using Rows = std::vector<std::pair<QString, QString>>;
    DiagnostiquePanel(const QString& reportAsString, const Rows& rows, QWidget* parent = nullptr);

    [[nodiscard]] QTableWidget& tableReport() { return *tableReport_; }
    [[nodiscard]] QPlainTextEdit& detailText() { return *detailText_; }

  private:
    QTableWidget* tableReport_;
    QPlainTextEdit* detailText_;
};

/// The "Diagnostique" box (information icon, one OK button, no owner, centred) holding the panel;
/// returns when it is closed. It blocks no other window.
void showDiagnosis(const QString& reportAsString, const DiagnostiquePanel::Rows& rows);

}  // namespace mivora::desktop::qt
