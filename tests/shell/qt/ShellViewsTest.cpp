// The shell's Qt views under the offscreen platform: menu, About box, proxy form, diagnosis panel.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QTimer>
#include <cstdlib>

#include "desktop/qt/AboutBox.hpp"
#include "desktop/qt/DiagnosisWindow.hpp"
#include "desktop/qt/ProxyForm.hpp"
#include "desktop/qt/QtTray.hpp"

namespace {

using namespace mivora::desktop::qt;

// Qt allows one QApplication per process and widgets need it alive, so the suite shares one. The
// tests keep their widgets on the stack, so these are gone before TearDownTestSuite deletes the
// application.
class ShellViews : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before the application is built, as Qt picks its platform plugin in that
        // constructor; the final 1 replaces a value inherited from the desktop session.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = new QApplication(argc_, argv_);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    // QApplication takes argc by reference and needs it and argv for as long as it lives, so they
    // are statics and not locals of SetUpTestSuite.
    static inline int argc_ = 1;
    static inline char name_[] = "shell_views_tests";
    static inline char* argv_[] = {name_, nullptr};
    static inline QApplication* app_ = nullptr;
};

TEST_F(ShellViews, theTrayMenuKeepsItsEntriesSeparatorsAndFonts) {
    int stopped = 0;
    QImage picture(48, 43, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    // The mix matters: a font without an action, a separator, neither font nor action, and a font
    // with an action.
    std::vector<TrayEntry> entries{
        {false, "À propos", QFont("SansSerif", 12), {}},
        {true, "", std::nullopt, {}},
        {false, "Diagnostique", std::nullopt, {}},
        {false, "Arréter la Mivora", QFont("SansSerif", 12), [&] { ++stopped; }}};
    QtTray tray("Mivora® Lecteur PCSC - 1.0.9\n", picture, entries);
    EXPECT_EQ(tray.icon().toolTip(), "Mivora® Lecteur PCSC - 1.0.9\n");
    const auto actions = tray.menu().actions();
    // A separator is an action too, so four entries give four. The assertion stops the test before
    // the indexing below could run past the end.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "À propos");
    EXPECT_EQ(actions[0]->font().family(), "SansSerif");
    EXPECT_EQ(actions[0]->font().pointSize(), 12);
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->font(), QFont());  // the toolkit's menu font
    // trigger() runs the connected callback before it returns, so the count can be read at once; 1
    // also shows that it is connected just once.
    actions[3]->trigger();
    EXPECT_EQ(stopped, 1);
    // The icon's own menu, which a StatusNotifierItem host is given.
    EXPECT_EQ(tray.icon().contextMenu(), &tray.menu());
}

TEST_F(ShellViews, theAboutBoxShowsTheTextInItsFontWithTheDotInline) {
    QImage dot(12, 12, QImage::Format_ARGB32);
    dot.fill(Qt::transparent);
    // One opaque green pixel marks this image, so that it can be told from the blue picture when
    // it is read back out of the document.
    dot.setPixel(6, 6, 0xFF00FF00u);
    QImage picture(48, 43, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    AboutBox box("Mivora® Lecteur PCSC - 1.0.9\n", picture, QFont("SansSerif", 14),
                 {{"\nversion line\n\n   Status: ", std::nullopt}, {"", dot}, {" Connecté\n", {}}});
    EXPECT_EQ(box.windowTitle(), "Mivora® Lecteur PCSC - 1.0.9\n");
    EXPECT_FALSE(box.isModal());
    auto& pane = box.textPane();
    EXPECT_TRUE(pane.isReadOnly());
    EXPECT_EQ(pane.frameShape(), QFrame::NoFrame);
    auto* doc = pane.document();
    // The first text has three line breaks, which makes four blocks, and the break after "
    // Connecté" makes the fifth. The dot adds none, as it sits inside the "Status" line.
    EXPECT_EQ(doc->blockCount(), 5);  // a last empty line after " Connecté"
    int images = 0;
    // A fragment is a run of characters in one format, so the image comes as a fragment of its own
    // and the texts on both sides have their font checked. Empty lines have no fragment.
    for (auto b = doc->begin(); b != doc->end(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const auto f = it.fragment();
            if (f.charFormat().isImageFormat()) {
                ++images;
                // The character format holds only the image's name; the pixels are a resource of
                // the document under that name. A failed lookup would give a null image, whose
                // size is not 12x12.
                const auto img = doc->resource(QTextDocument::ImageResource,
                                               QUrl(f.charFormat().toImageFormat().name()))
                                     .value<QImage>();
                EXPECT_EQ(img.size(), QSize(12, 12));
                EXPECT_EQ(img.pixel(6, 6), 0xFF00FF00u);
            } else {
                EXPECT_EQ(f.charFormat().font().family(), "SansSerif");
                EXPECT_EQ(f.charFormat().font().pointSize(), 14);
            }
        }
    EXPECT_EQ(images, 1);
    // Start and end are compared apart because the image stands between them as an object
    // replacement character.
    EXPECT_TRUE(doc->toPlainText().startsWith("\nversion line\n\n   Status: "));
    EXPECT_TRUE(doc->toPlainText().endsWith(" Connecté\n"));
}

TEST_F(ShellViews, theProxyFormShowsTheSettingAndIgnoresEnter) {
    ProxyForm form("proxy.local", "3128");
    EXPECT_EQ(form.host(), "proxy.local");
    EXPECT_EQ(form.port(), "3128");
    // The form is never shown here, so this width has to come from its construction.
    EXPECT_EQ(form.proxyPortField().width(), 120);
    QStringList labels;
    for (auto* l : form.findChildren<QLabel*>()) {
        labels << l->text();
        // Drawn in pixels, as the other "size 14" texts: 14 points would be 18.7 px.
        if (l->text() == "Configuration du proxy http") {
            // pixelSize() is -1 for a font sized in points, so this fails if the size is set in
            // the wrong unit.
            EXPECT_EQ(l->font().pixelSize(), 14);
            EXPECT_TRUE(l->font().bold());
        }
    }
    // Checked after the loop, because the font checks inside it are skipped without a word when
    // the title is missing.
    EXPECT_TRUE(labels.contains("Configuration du proxy http"));
    EXPECT_TRUE(labels.contains("Adresse du proxy :"));
    EXPECT_TRUE(labels.contains("Port :"));
    ASSERT_EQ(form.findChildren<QGroupBox*>().size(), 1);
    EXPECT_EQ(form.findChildren<QGroupBox*>()[0]->title(), "Proxy");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // True means the filter consumed the key: it goes no further, so Enter in the field cannot
    // reach the dialog's default button.
    EXPECT_TRUE(form.eventFilter(&form.proxyHostField(), &enter));
    form.proxyHostField().setText(" spaced ");
    EXPECT_EQ(form.host(), " spaced ");  // as typed
}

// Enter presses the button that has the keyboard, "Cancel" as well as "OK"; in a field it does
// nothing.
TEST_F(ShellViews, enterOnAProxyFormButtonPressesThatButton) {
    for (const bool onCancel : {true, false}) {
        SCOPED_TRACE(onCancel ? "Cancel" : "OK");
        // ask() returns only once its dialog is closed, so the key press is queued beforehand and
        // runs from the dialog's own event loop.
        QTimer::singleShot(0, [onCancel] {
            QDialog* dialog = nullptr;
            // ask() gives no access to its dialog, so it is looked up among the visible top-level
            // windows by its title.
            for (auto* widget : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(widget);
                    d != nullptr && d->isVisible() && d->windowTitle() == "Configuration")
                    dialog = d;
            ASSERT_NE(dialog, nullptr);
            auto* button = dialog->findChild<QDialogButtonBox*>()->button(
                onCancel ? QDialogButtonBox::Cancel : QDialogButtonBox::Ok);
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, Qt::Key_Return);
            // A dialog that Enter left open is closed here, so that the test ends.
            QTimer::singleShot(0, dialog, [dialog] {
                // As the timer's context object, the dialog cancels this call if it is destroyed
                // first. The code -1 is neither Accepted nor Rejected.
                if (dialog->isVisible()) dialog->done(-1);
            });
        });
        EXPECT_EQ(ProxyForm::ask("proxy.local", "3128").has_value(), !onCancel);
    }
}

TEST_F(ShellViews, theDiagnosisPanelHoldsTheStatusTableAndTheJson) {
    DiagnostiquePanel panel("{\n  \"version\" : \"1.0.9\"\n}", {{"Version", "1.0.9"},
                                                                {"Connexion internet", "KO"},
                                                                {"Composant CPS", "KO ou absent"},
                                                                {"Composant Vitale", "OK"}});
    // Laid out at its own size, as where the screen has the room.
    panel.resize(panel.sizeHint());
    // A panel that is not shown has its layout pending; without this the heights below would be
    // read before the widgets are placed.
    panel.layout()->activate();
    auto& table = panel.tableReport();
    // item() gives null outside the table, so a wrong row count has to stop the test here.
    ASSERT_EQ(table.rowCount(), 4);
    EXPECT_EQ(table.horizontalHeaderItem(0)->text(), "Description");
    EXPECT_EQ(table.horizontalHeaderItem(1)->text(), "Statut");
    EXPECT_EQ(table.item(1, 0)->text(), "Connexion internet");
    EXPECT_EQ(table.item(2, 1)->text(), "KO ou absent");
    EXPECT_EQ(table.height(), 168);
    EXPECT_FALSE(panel.detailText().isReadOnly());
    EXPECT_EQ(panel.detailText().toPlainText(), "{\n  \"version\" : \"1.0.9\"\n}");
    // Three lines of text need far less than this, so the height comes from the panel and not from
    // its content.
    EXPECT_EQ(panel.detailText().height(), 549);
}

}  // namespace
