// The diagnosis window on a display (Xvfb) as a person sees it: its own size where the screen
// has the room, fitted to the screen's free area where it has not, its OK button in reach, at
// 1.5x scale too. A picture of each screen is written to the build folder's desktop-pictures/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/XDisplay.hpp"
#include "desktop/qt/DiagnosisWindow.hpp"

namespace {

namespace fs = std::filesystem;
using mivora::desktop::qt::DiagnostiquePanel;

struct Case {
    const char* screen;
    const char* scale;
    bool roomForItsSize;
    const char* picture;
};

std::string report() {
    std::string text = "{\n  \"version\" : \"1.0.9\",\n  \"system\" : {\n";
    for (int i = 0; i < 60; ++i)
        text +=
            "    \"property." + std::to_string(i) + "\" : \"value " + std::to_string(i) + "\",\n";
    return text + "    \"last\" : \"value\"\n  }\n}";
}

// Opens the window on the display and looks at it once it is drawn; the faults found, each
// written to the error output. Runs in a process of its own: the toolkit reads its scale once.
int openAndLook(const std::string& display, const Case& c, const fs::path& picture) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_SCALE_FACTOR", c.scale, 1);
    unsetenv("WAYLAND_DISPLAY");
    int argc = 1;
    char name[] = "shell_window_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    int faults = 0;
    auto fault = [&](const std::string& what) {
        std::fprintf(stderr, "%s: %s\n", c.picture, what.c_str());
        ++faults;
    };
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        QDialog* dialog = nullptr;
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) dialog = d;
        if (dialog == nullptr || dialog->windowHandle() == nullptr ||
            !dialog->windowHandle()->isExposed())
            return;
        look.stop();
        const QRect area = dialog->screen()->availableGeometry();
        if (!area.contains(dialog->frameGeometry())) fault("the window leaves the screen");
        auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        if (!area.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())))
            fault("the OK button is out of reach");
        auto* text = dialog->findChild<QPlainTextEdit*>("detailText");
        if (text->height() < 4 * text->fontMetrics().lineSpacing())
            fault("the report's text has no room left");
        const QSize own = dialog->sizeHint();
        if (c.roomForItsSize && dialog->size() != own)
            fault("the window lost its own size " + std::to_string(own.width()) + "x" +
                  std::to_string(own.height()));
        if (!c.roomForItsSize && dialog->size() == own) fault("the window was not fitted");
        std::fprintf(stderr, "%s: %dx%d in %dx%d\n", c.picture, dialog->width(), dialog->height(),
                     area.width(), area.height());
        // Drawn now, all of it, before the picture; then OK.
        dialog->repaint();
        (void)std::system(("import -window root '" + picture.string() + "'").c_str());
        ok->click();
    });
    look.start(20);
    mivora::desktop::qt::showDiagnosis(QString::fromStdString(report()),
                                       {{"Version", "1.0.9"},
                                        {"Connexion internet", "OK"},
                                        {"Composant CPS", "OK"},
                                        {"Composant Vitale", "KO ou absent"}});
    return faults;
}

TEST(WindowFit, theDiagnosisKeepsItsSizeWhereItFitsAndIsFittedToTheScreenWhereNot) {
    ASSERT_TRUE(xdisplay::tools({"Xvfb", "import"}));
    const fs::path pictures = fs::path(MIVORA_BUILD_DIR) / "desktop-pictures";
    fs::create_directories(pictures);
    const Case cases[] = {
        {"1920x1080x24", "1", true, "12-diagnosis-1920x1080.png"},
        {"1366x768x24", "1", false, "13-diagnosis-1366x768.png"},
        {"1366x768x24", "1.5", false, "14-diagnosis-1366x768-scale-1.5.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        xdisplay::VirtualDisplay display(c.screen);
        ASSERT_TRUE(display.ready());
        const pid_t pid = fork();
        if (pid == 0) {
            const int faults = openAndLook(display.name(), c, pictures / c.picture);
            std::fflush(stderr);
            _exit(faults == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "see the faults above";
    }
}

}  // namespace
