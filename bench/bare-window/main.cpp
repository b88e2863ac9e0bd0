// bench_bare_window: an empty Qt Widgets window of a given size, the yardstick bench/idle-cost
// measures the program beside. Nothing in it wakes on its own, so whatever it costs at rest is
// what Qt and the X server cost.
//
//   bench_bare_window [WIDTH HEIGHT]

#include <QApplication>
#include <QWidget>

#include <cstdlib>

int main(int argc, char **argv)
{
    // The same platform the program picks for itself.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    const int width = argc > 2 ? std::atoi(argv[1]) : 0;
    const int height = argc > 2 ? std::atoi(argv[2]) : 0;
    window.resize(width > 0 ? width : 1024, height > 0 ? height : 768);
    window.show();
    return app.exec();
}
