// The program's start on a screen the caller chose (through the offscreen platform's configuration
// file): the main window on the virtual backend is shown and activated; once its first activation
// has run and the log window has docked, both frames are printed as "main X Y W H" and
// "log X Y W H". Exit code 3: the activation or the docking did not happen in time.
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "MainWindow/fMain.h"
#include "Platform/VirtualHidBackend.h"
#include "Services/AQPStickyTools.h"
#include "Services/fLogWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPropertyAnimation>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

void Print(const char *name, const QRect &r)
{
    std::printf("%s %d %d %d %d\n", name, r.x(), r.y(), r.width(), r.height());
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir dir;
    SetAppDir(dir.path());
    TMainForm::Options options;
    options.hidBackend = std::make_shared<VirtualHidBackend>();
    options.exitProcess = [](int) {};
    auto form = std::make_unique<TMainForm>(options);
    form->show();
    form->activateWindow();

    const auto docked = [&form] {
        TFormLog *log = form->LogForm();
        if (!form->FormActivated || log == nullptr || !log->isVisible() || form->StickyTools() == nullptr)
            return false;
        QPropertyAnimation *slide = form->StickyTools()->Animation(log);
        return (slide == nullptr || slide->state() == QAbstractAnimation::Stopped) &&
               log->pos() == log->TargetPos();
    };
    QElapsedTimer clock;
    clock.start();
    while (!docked()) {
        if (clock.elapsed() > 30000)
            return 3;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    Print("main", form->frameGeometry());
    Print("log", form->LogForm()->frameGeometry());
    std::fflush(stdout);
    form.reset();
    return 0;
}
