#include "desktop/qt/DiagnosisWindow.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop/qt/AboutBox.hpp"

namespace mivora::desktop::qt {

namespace {
// The report's text area: 549 px high where the screen has the room, lower where it has not.
class ReportText final : public QPlainTextEdit {
  public:
    static constexpr int height = 549;
    ReportText() {
        setMaximumHeight(height);
        setMinimumHeight(4 * fontMetrics().lineSpacing());
    }
    [[nodiscard]] QSize sizeHint() const override {
        return {QPlainTextEdit::sizeHint().width(), height};
    }
};
}  // namespace

DiagnostiquePanel::DiagnostiquePanel(const QString& reportAsString, const Rows& rows,
                                     QWidget* parent)
    : QWidget(parent),
      tableReport_(new QTableWidget(static_cast<int>(rows.size()), 2)),
      detailText_(new ReportText) {
    tableReport_->setObjectName("tableReport");
    tableReport_->setHorizontalHeaderLabels(
        {QStringLiteral("Description"), QStringLiteral("Statut")});
    tableReport_->verticalHeader()->setVisible(false);
    tableReport_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tableReport_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        tableReport_->setItem(i, 0, new QTableWidgetItem(rows[static_cast<std::size_t>(i)].first));
        tableReport_->setItem(i, 1, new QTableWidgetItem(rows[static_cast<std::size_t>(i)].second));
    }
    tableReport_->setFixedHeight(168);
    // Tab leaves the table and the report for the next part of the window, as everywhere else;
    // the arrows move in them.
    tableReport_->setTabKeyNavigation(false);
    detailText_->setTabChangesFocus(true);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFixedHeight(10);
    auto* detailLabel = new QLabel(QStringLiteral("Détail :"));
    detailLabel->setFixedWidth(63);
    detailText_->setObjectName("detailText");
    detailText_->setPlainText(reportAsString);

    // The label's row gives the panel its width: 776 px after the label where the screen has
    // the room.
    auto* labelRow = new QHBoxLayout;
    labelRow->addWidget(detailLabel);
    labelRow->addSpacerItem(new QSpacerItem(776, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tableReport_);
    layout->addStretch();
    layout->addWidget(separator);
    layout->addSpacing(2);
    layout->addLayout(labelRow);
    layout->addWidget(detailText_);
}

void showDiagnosis(const QString& reportAsString, const DiagnostiquePanel::Rows& rows) {
    QDialog dialog;
    layOutBox(dialog, QStringLiteral("Diagnostique"), QStyle::SP_MessageBoxInformation,
              new DiagnostiquePanel(reportAsString, rows, &dialog),
              new QDialogButtonBox(QDialogButtonBox::Ok, &dialog));
    (void)answerOf(dialog);
}

}  // namespace mivora::desktop::qt
