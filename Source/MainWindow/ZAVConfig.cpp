#include "MainWindow/fMain.h"
#include "MainWindow/uApplication.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Platform/uSingleInstance.h"

#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <exception>
#include <optional>

int main(int argc, char **argv)
{
    TZavApplication::PreferX11();
    TZavApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZAVConfig"));
    QApplication::setOrganizationName(QStringLiteral("ZAV"));

    // One instance per data folder: a second start brings the first one to the front and ends.
    TSingleInstance instance(AppDir());
    if (const std::optional<int> exitCode = ClaimDataFolder(instance))
        return *exitCode;

    try {
        TMainForm mainForm;
        RaiseOnRequest(instance, mainForm);
        mainForm.show();
        return app.exec();
    } catch (const std::exception &e) {
        // The last entry point: say why instead of ending through std::terminate.
        LogException(QStringLiteral("main"), e);
        std::fprintf(stderr, "ZAV UI could not start: %s\n", e.what());
        return 1;
    }
}
