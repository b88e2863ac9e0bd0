// The Scripting tab on the real interpreter, through its controls' object names.
#include "TelemetryTestSupport.h"

#include "Devices/DeviceTestSupport.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "Plugins/PythonGUIInputOutputPatch.h"
#include "Plugins/fScriptEditor.h"
#include "Plugins/uPlugins.h"
#include "support/ProcessUntil.h"

#include <Qsci/qscilexerpython.h>
#include <Qsci/qsciscintilla.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// Runs the script editor form with a real plug-in manager and interpreter, a config file in a
// temporary folder and a captured device log. Open builds and shows the form, and its file dialogs
// return the answers queued in chosen.
class ScriptEditorTest : public TelemetryTest
{
protected:
    // Holds the config, the scripts and every file the form writes, because it also becomes the
    // app directory.
    QTemporaryDir dir;
    DeviceLogCapture log;
    std::unique_ptr<TBrimConfig> config;
    std::unique_ptr<TPluginManager> manager;
    std::unique_ptr<TScriptEditForm> form;
    QStringList chosen; // answers of the file dialogs, in order

    void SetUp() override
    {
        TelemetryTest::SetUp();
        SetAppDir(dir.path());
        config = std::make_unique<TBrimConfig>();
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        // Registered globally so that the form reads and writes LastScript through this config.
        SetConfigFile(config.get());
        manager = std::make_unique<TPluginManager>(nullptr, TPythonOutputSink{}, true);
        // The form uses this global; tests reset manager to check the form without an engine.
        PluginManager = manager.get();
    }
    void TearDown() override
    {
        // Teardown runs in reverse: the form goes before the manager, and the global config is
        // cleared before the object is destroyed, so no global is left pointing at freed objects.
        form.reset();
        manager.reset();
        SetConfigFile(nullptr);
        config.reset();
        TelemetryTest::TearDown();
    }
    void Open()
    {
        form = std::make_unique<TScriptEditForm>(nullptr);
        // Each dialog takes the next queued answer; an empty queue returns an empty string, which
        // the form treats as a cancel.
        form->SetFileChooser(
            [this](QWidget *, bool) { return chosen.isEmpty() ? QString() : chosen.takeFirst(); });
        form->show();
        form->activateWindow();
        // Waits until the window is active so that key clicks reach the focused widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    // Finds a child by object name; if none exists, the current test fails with that name and null
    // is returned.
    template <class T> T *Control(const char *name) const
    {
        auto *c = form->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    QsciScintilla *Editor() const { return Control<QsciScintilla>("Editor"); }
    QPlainTextEdit *Pane() const { return Control<QPlainTextEdit>("LogMemo"); }
    QComboBox *Console() const { return Control<QComboBox>("edtCmd"); }
    QString Caption() const { return Control<QGroupBox>("gEditor")->title(); }
    void Click(const char *button) const { Control<QPushButton>(button)->click(); }
    // Types a command into the console as a user does: the keys go to the focused widget.
    void Enter(const QString &command) const
    {
        Console()->setFocus();
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // The combo box can pass focus to its line edit, so the focused widget may be a child of
        // the console.
        ASSERT_TRUE(focused == Console() || Console()->isAncestorOf(focused));
        QTest::keyClicks(focused, command);
        // Confirms that every key landed before Return runs the command.
        ASSERT_EQ(Console()->currentText(), command);
        QTest::keyClick(focused, Qt::Key_Return);
    }
    QStringList History() const
    {
        QStringList items;
        for (int i = 0; i < Console()->count(); ++i)
            items << Console()->itemText(i);
        return items;
    }
    // Empty when the history file does not exist yet.
    static QString HistoryFile()
    {
        QFile f(TScriptEditForm::HistoryFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Output reaches the pane through the event loop, so this polls until a whole line matches.
    bool PaneHasLine(const QString &line) const
    {
        return ProcessUntil([&] { return Pane()->toPlainText().split(QLatin1Char('\n')).contains(line); });
    }
    QString WriteFile(const QString &name, const QByteArray &text) const
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    static QByteArray ReadFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Polls the captured log window for a line that ends with the text.
    bool WindowHas(const QString &text) const
    {
        return ProcessUntil([&] {
            for (const QString &line : log.Window())
                if (line.endsWith(text))
                    return true;
            return false;
        });
    }
};

TEST_F(ScriptEditorTest, ConsoleRunsAndKeepsItsHistory)
{
    Open();
    // One command is run, its printed result appears in the pane, and it is added to the history
    // and to its file while the console clears.
    Enter(QStringLiteral("print(1+1)"));
    EXPECT_TRUE(PaneHasLine(QStringLiteral("2")));
    EXPECT_EQ(History(), QStringList{QStringLiteral("print(1+1)")});
    EXPECT_EQ(HistoryFile(), QStringLiteral("print(1+1)\n"));
    EXPECT_TRUE(Console()->currentText().isEmpty());

    // None of these changes the history; each leaves the console empty.
    for (const char *command : {"  help()  ", "PRINT(1+1)", "1/0"}) {
        SCOPED_TRACE(command);
        const QStringList before = History();
        Enter(QString::fromLatin1(command));
        EXPECT_TRUE(Console()->currentText().isEmpty());
        EXPECT_EQ(History(), before);
    }
    // The failing command still ran and printed its error.
    EXPECT_TRUE(PaneHasLine(QStringLiteral("ZeroDivisionError: division by zero")));

    // A repeat in other letter case runs, and the history stays as it was.
    Enter(QStringLiteral("x = 5"));
    const QStringList before = History();
    // X = 5 differs from x = 5 only in case, so it is not added, yet it runs: the assert below
    // sees X.
    Enter(QStringLiteral("X = 5"));
    EXPECT_EQ(History(), before);
    EXPECT_TRUE(manager->RunText(QStringLiteral("assert X == 5")));
    // The file still starts with the lowercase entry.
    EXPECT_EQ(HistoryFile().split(QLatin1Char('\n')).first(), QStringLiteral("x = 5"));
}

TEST_F(ScriptEditorTest, HistoryHoldsThirtyNewestFirstAndComesBack)
{
    Open();
    // 31 commands against a 30-entry history: the oldest, v1, falls off.
    for (int i = 1; i <= 31; ++i)
        Enter(QStringLiteral("v%1 = %1").arg(i));
    QStringList expected;
    for (int i = 31; i >= 2; --i)
        expected << QStringLiteral("v%1 = %1").arg(i);
    EXPECT_EQ(History(), expected);
    // The file holds the same entries, newest first, one per line with a trailing newline.
    EXPECT_EQ(HistoryFile(), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));

    // A new form loads the history back from the file.
    form.reset();
    Open();
    EXPECT_EQ(History(), expected);
}

TEST_F(ScriptEditorTest, ExecuteRunsTheTextAndAnErrorLeavesTheProgramAlive)
{
    Open();
    // Execute enables once the engine is up.
    ASSERT_TRUE(ProcessUntil([&] { return Control<QPushButton>("btnExec")->isEnabled(); }));
    // A write to Report.Value reaches the global TmReport.
    Editor()->setText(QStringLiteral("print('hi')\nReport.Value = {'Gear': 3}\n"));
    Click("btnExec");
    EXPECT_TRUE(PaneHasLine(QStringLiteral("hi")));
    EXPECT_EQ(TmReport.Gear, 3);

    // The exception is printed to the pane, and the next run shows that the interpreter still
    // works.
    Editor()->setText(QStringLiteral("raise ValueError('boom')\n"));
    Click("btnExec");
    EXPECT_TRUE(PaneHasLine(QStringLiteral("ValueError: boom")));

    Editor()->setText(QStringLiteral("print('still here')\n"));
    Click("btnExec");
    EXPECT_TRUE(PaneHasLine(QStringLiteral("still here")));
}

TEST_F(ScriptEditorTest, OutputComesInWholeLinesAndKeepsTheLastHundredThousand)
{
    Open();
    // Partial output is held until its line ends, so the pane shows ab on one line.
    Editor()->setText(QStringLiteral("print('a', end='')\nprint('b')\n"));
    Click("btnExec");
    EXPECT_TRUE(PaneHasLine(QStringLiteral("ab")));

    TPythonGUIInputOutputFix *sink = form->OutputSink();
    // MaxLines + 1 lines numbered 0 to MaxLines; the oldest, 0, is dropped, leaving 1 first and
    // MaxLines last.
    for (int i = 0; i <= TPythonGUIInputOutputFix::MaxLines; ++i)
        sink->DisplayString(QString::number(i));
    // Pushes any buffered text to the pane before it is read.
    sink->Flush();
    const QStringList lines = Pane()->toPlainText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), TPythonGUIInputOutputFix::MaxLines);
    EXPECT_EQ(lines.first(), QStringLiteral("1"));
    EXPECT_EQ(lines.last(), QString::number(TPythonGUIInputOutputFix::MaxLines));
}

TEST_F(ScriptEditorTest, CaptionFollowsTheFileAndSaveAsMakesTheNewFileCurrent)
{
    Open();
    // With no file the caption is plain, and an edit adds no star.
    EXPECT_EQ(Caption(), QStringLiteral("Script"));
    Editor()->setText(QStringLiteral("never saved"));
    EXPECT_EQ(Caption(), QStringLiteral("Script"));
    Click("btnSaveScript"); // no file: nothing happens

    const QString first = WriteFile(QStringLiteral("first.py"), "a = 1\n");
    // Loading puts the path in the caption and stores it as the last script.
    form->LoadScript(first);
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + first);
    EXPECT_EQ(config->Read(Keys::Plugins::LastScript), first);
    EXPECT_EQ(Editor()->text(), QStringLiteral("a = 1\n"));

    Editor()->setText(QStringLiteral("a = 2\n"));
    // An edit adds a star; Save writes the text and removes the star.
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + first + QLatin1Char('*'));
    Click("btnSaveScript");
    EXPECT_EQ(ReadFile(first), QByteArray("a = 2\n"));
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + first);
    Editor()->setText(QStringLiteral("a = 3\n"));
    EXPECT_TRUE(Caption().endsWith(QLatin1Char('*')));

    const QString second = dir.filePath(QStringLiteral("second.py"));
    chosen << second;
    // Save As writes to the chosen file and makes it current, so the next Save goes to second
    // while first keeps a = 2.
    Click("btnSaveAs");
    EXPECT_EQ(ReadFile(second), QByteArray("a = 3\n"));
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + second);
    EXPECT_EQ(config->Read(Keys::Plugins::LastScript), second);

    Editor()->setText(QStringLiteral("a = 4\n"));
    Click("btnSaveScript");
    EXPECT_EQ(ReadFile(second), QByteArray("a = 4\n"));
    EXPECT_EQ(ReadFile(first), QByteArray("a = 2\n"));

    // A file that cannot be written is reported and stays off the caption.
    chosen << dir.filePath(QStringLiteral("no/such/folder/x.py"));
    Click("btnSaveAs");
    EXPECT_TRUE(WindowHas(QStringLiteral("no/such/folder/x.py\". No such file or directory")));
    EXPECT_EQ(form->FileName(), second);

    // A cancelled dialog changes nothing.
    Click("btnSaveAs");
    // Both dialogs find the queue empty.
    Click("btnOpenScript");
    EXPECT_EQ(form->FileName(), second);

    // Opening a missing file logs an error and keeps the current file.
    chosen << dir.filePath(QStringLiteral("missing.py"));
    Click("btnOpenScript");
    EXPECT_TRUE(WindowHas(QStringLiteral("missing.py\". No such file or directory")));
    EXPECT_EQ(form->FileName(), second);

    chosen << first;
    Click("btnOpenScript");
    EXPECT_EQ(Editor()->text(), QStringLiteral("a = 2\n"));

    // The next start opens the last file.
    form.reset();
    Open();
    EXPECT_EQ(form->FileName(), first);
    EXPECT_EQ(Editor()->text(), QStringLiteral("a = 2\n"));
}

TEST_F(ScriptEditorTest, AMissingLastScriptLeavesAnEmptyEditor)
{
    // The stored last script does not exist, so Open falls back to an empty editor with the plain
    // caption.
    config->Write(Keys::Plugins::LastScript, dir.filePath(QStringLiteral("gone.py")));
    Open();
    EXPECT_EQ(Caption(), QStringLiteral("Script"));
    EXPECT_TRUE(Editor()->text().isEmpty());
}

// Answers every question of the program's confirmation dialog with one of its buttons while it
// lives, and keeps the questions' texts.
struct DialogAnswers
{
    // Texts of the LabelInformation labels of the questions answered; an empty string when a
    // dialog has no such label.
    QStringList asked;
    QTimer poll;

    explicit DialogAnswers(const char *button)
    {
        // The poll fires inside the modal dialog's own event loop, which is how a question that
        // blocks the caller still gets answered.
        QObject::connect(&poll, &QTimer::timeout, [this, button] {
            auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (dlg == nullptr || !dlg->isVisible())
                return;
            auto *label = dlg->findChild<QLabel *>(QStringLiteral("LabelInformation"));
            asked << (label != nullptr ? label->text() : QString());
            dlg->findChild<QPushButton *>(QString::fromLatin1(button))->click();
        });
        // Checks every 5 ms, and only while this object lives, so a scope block limits which Save
        // it answers.
        poll.start(5);
    }
};

TEST_F(ScriptEditorTest, SaveWritesOnlyAChangedText)
{
    const QString path = WriteFile(QStringLiteral("edited.py"), "a = 1\n");
    config->Write(Keys::Plugins::LastScript, path);
    Open(); // reopened at start
    ASSERT_EQ(Editor()->text(), QStringLiteral("a = 1\n"));
    // The file on disk changes while the editor's text stays as it was opened.
    WriteFile(QStringLiteral("edited.py"), "a = 9\n"); // edited elsewhere since
    DialogAnswers answers("btnCancel");
    // The text is unchanged, so Save writes nothing and asks nothing, and the disk keeps a = 9.
    Click("btnSaveScript");
    EXPECT_EQ(ReadFile(path), QByteArray("a = 9\n"));

    // A text changed and changed back is the text that was opened.
    Editor()->setText(QStringLiteral("a = 2\n"));
    Editor()->setText(QStringLiteral("a = 1\n"));
    // setText marks the editor as modified even though the text matches the opened one, so a star
    // shows.
    EXPECT_TRUE(Caption().endsWith(QLatin1Char('*')));
    // Save compares the text with what was opened, writes nothing and clears the star.
    Click("btnSaveScript");
    EXPECT_EQ(ReadFile(path), QByteArray("a = 9\n"));
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + path);
    EXPECT_TRUE(answers.asked.isEmpty()) << answers.asked.join(u'|').toStdString();
}

TEST_F(ScriptEditorTest, SaveAsksBeforeWritingOverAFileChangedOnDisk)
{
    const QString path = WriteFile(QStringLiteral("shared.py"), "a = 1\n");
    Open();
    form->LoadScript(path);
    Editor()->setText(QStringLiteral("a = 2\n"));
    // The file changes on disk after loading, so Save must ask before writing.
    WriteFile(QStringLiteral("shared.py"), "a = 9\n");
    {
        // Cancel keeps the disk content and the star; the question names the path.
        DialogAnswers no("btnCancel");
        Click("btnSaveScript");
        ASSERT_EQ(no.asked.size(), 1);
        EXPECT_TRUE(no.asked[0].contains(path)) << no.asked[0].toStdString();
    }
    EXPECT_EQ(ReadFile(path), QByteArray("a = 9\n"));
    EXPECT_TRUE(Caption().endsWith(QLatin1Char('*')));
    {
        // Confirming writes the editor's text and clears the star.
        DialogAnswers yes("btnOk");
        Click("btnSaveScript");
        EXPECT_EQ(yes.asked.size(), 1);
    }
    EXPECT_EQ(ReadFile(path), QByteArray("a = 2\n"));
    EXPECT_EQ(Caption(), QStringLiteral("Script - ") + path);

    // Once saved the file holds the editor's text again: the next change is written unasked.
    Editor()->setText(QStringLiteral("a = 3\n"));
    // Cancel would block the write, so the empty asked list and the new content show that no
    // question came.
    DialogAnswers none("btnCancel");
    Click("btnSaveScript");
    EXPECT_TRUE(none.asked.isEmpty());
    EXPECT_EQ(ReadFile(path), QByteArray("a = 3\n"));
}

TEST_F(ScriptEditorTest, ShowingTheTabAgainKeepsTheUnsavedTextAndRebuildsTheEngine)
{
    Open();
    QsciScintilla *editor = Editor();
    editor->setText(QStringLiteral("unsaved"));
    ASSERT_TRUE(manager->RunText(QStringLiteral("kept = 1")));
    // Hiding and showing again rebuilds the engine, so kept is gone, while the same editor widget
    // and its text stay.
    form->hide();
    form->show();
    EXPECT_EQ(Editor(), editor);
    EXPECT_EQ(form->findChildren<QsciScintilla *>().size(), 1);
    EXPECT_EQ(editor->text(), QStringLiteral("unsaved"));
    // RunText returns false on the NameError, and the error is printed to the pane.
    EXPECT_FALSE(manager->RunText(QStringLiteral("kept")));
    EXPECT_TRUE(PaneHasLine(QStringLiteral("NameError: name 'kept' is not defined")));
}

TEST_F(ScriptEditorTest, RestartEngineReportsAndEnablesExecute)
{
    Open();
    ASSERT_TRUE(manager->RunText(QStringLiteral("kept = 1")));
    // Restart logs both messages, leaves both buttons enabled and drops the old variable.
    Click("btnRestart");
    EXPECT_TRUE(WindowHas(QStringLiteral("Restarting Python engine...")));
    EXPECT_TRUE(WindowHas(QStringLiteral("Python engine is up")));
    EXPECT_TRUE(Control<QPushButton>("btnRestart")->isEnabled());
    EXPECT_TRUE(Control<QPushButton>("btnExec")->isEnabled());
    EXPECT_FALSE(manager->RunText(QStringLiteral("kept")));

    // Without an engine Execute stays off.
    manager.reset();
    // Called directly so the form sees that the engine is gone and turns Execute off.
    form->EngineMonTimer();
    EXPECT_FALSE(Control<QPushButton>("btnExec")->isEnabled());
    Click("btnRestart");
    EXPECT_TRUE(WindowHas(QStringLiteral("Unable to init Python engine. Please restart the UI")));
}

// A script's thread that never ends must not hang Restart Engine or the return to the tab.
TEST_F(ScriptEditorTest, RestartWhileAScriptThreadRunsKeepsTheEngineAndSaysSo)
{
    Open();
    // A thread blocked on an event keeps the engine from being rebuilt; the message names that
    // thread.
    ASSERT_TRUE(
        manager->RunText(QStringLiteral("import threading\nstop = threading.Event()\n"
                                        "threading.Thread(target=stop.wait, name='waiter').start()")));
    const QString kept = QStringLiteral("The Python engine was not restarted: script threads still run "
                                        "(\"waiter\"); the running engine stays in use.");
    Click("btnRestart");
    EXPECT_TRUE(PaneHasLine(kept));
    EXPECT_TRUE(Control<QPushButton>("btnRestart")->isEnabled());
    EXPECT_TRUE(Control<QPushButton>("btnExec")->isEnabled());
    // Clearing the pane shows that showing the tab again repeats the message, so that path also
    // keeps the running engine.
    Pane()->clear();
    form->hide();
    form->show();
    EXPECT_TRUE(PaneHasLine(kept));

    // Once the thread ends, Restart rebuilds the engine and the earlier names are gone.
    ASSERT_TRUE(manager->RunText(QStringLiteral("stop.set()")));
    Click("btnRestart");
    EXPECT_TRUE(WindowHas(QStringLiteral("Python engine is up")));
    EXPECT_FALSE(manager->RunText(QStringLiteral("stop"))); // rebuilt
}

TEST_F(ScriptEditorTest, ThemeColours)
{
    Open();
    struct Case
    {
        int theme;
        long gutter, text, paper; // 0x00BBGGRR
    };
    for (const Case &c :
         {Case{ttDark, 0x3B3B3B, 0xFFFFFF, 0x000000}, Case{ttLight, 0xF0FBFF, 0x000000, 0xFFFFFF}}) {
        SCOPED_TRACE(c.theme);
        form->ApplyTheme(c.theme);
        EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETBACK, QsciScintilla::STYLE_LINENUMBER),
                  c.gutter);
        EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETFORE, QsciScintilla::STYLE_LINENUMBER),
                  c.text);
        // Plain code and names are drawn in the text colour; every style has the theme's paper.
        for (int style : {QsciLexerPython::Default, QsciLexerPython::Identifier}) {
            EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETFORE, style), c.text);
            EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETBACK, style), c.paper);
        }
        EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETBACK, QsciLexerPython::Keyword),
                  c.paper);
        // Qt colours read 0xAARRGGBB; the mask drops alpha. Black and white read the same in
        // either byte order, so c.text can be compared directly.
        EXPECT_EQ(Console()->lineEdit()->palette().color(QPalette::Text).rgb() & 0xFFFFFF, QRgb(c.text));
        EXPECT_EQ(Pane()->palette().color(QPalette::Base).rgb() & 0xFFFFFF,
                  QRgb(c.paper == 0 ? 0 : 0xFFFFFF));
    }
}

// WCAG's contrast ratio of two Scintilla colours (0x00BBGGRR).
double Contrast(long a, long b)
{
    // Each channel is scaled to 0..1 and linearised; red, green and blue sit in the low, middle
    // and high bytes and take the weights 0.2126, 0.7152 and 0.0722.
    const auto luminance = [](long c) {
        const auto channel = [](long v) {
            const double s = static_cast<double>(v & 0xFF) / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c) + 0.7152 * channel(c >> 8) + 0.0722 * channel(c >> 16);
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter luminance over the darker, each plus 0.05: black on white gives 1.05 / 0.05 =
    // 21, and two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(ScriptEditorTest, EveryHighlighterStyleIsReadableInBothThemes)
{
    Open();
    QsciLexer *lexer = Editor()->lexer();
    ASSERT_NE(lexer, nullptr);
    for (const auto &[theme, paper] : {std::pair{ttDark, 0x000000L}, std::pair{ttLight, 0xFFFFFFL}}) {
        form->ApplyTheme(theme);
        // Styles 0 to 127 are scanned; only those the lexer describes are checked.
        for (int style = 0; style < 128; ++style) {
            if (lexer->description(style).isEmpty())
                continue;
            SCOPED_TRACE(
                QStringLiteral("theme %1, %2").arg(theme).arg(lexer->description(style)).toStdString());
            const long fore = Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETFORE, style);
            const long back = Editor()->SendScintilla(QsciScintilla::SCI_STYLEGETBACK, style);
            EXPECT_EQ(back, paper);
            // 4.5 is the WCAG minimum contrast for normal text.
            EXPECT_GE(Contrast(fore, back), 4.5) << std::hex << fore;
        }
    }
}

// The edge line stands at 100 widths of a blank; it marks column 100 only when every character of
// every style is that wide.
TEST_F(ScriptEditorTest, TheEdgeLineMarksColumnHundredInAFixedPitchFont)
{
    Open();
    QsciLexer *lexer = Editor()->lexer();
    ASSERT_NE(lexer, nullptr);
    EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_GETEDGECOLUMN), 100);
    // The width of 100 blanks in the default style is where the edge line stands.
    const QByteArray blanks(100, ' ');
    const long edge = Editor()->SendScintilla(QsciScintilla::SCI_TEXTWIDTH, QsciScintilla::STYLE_DEFAULT,
                                              blanks.constData());
    ASSERT_GT(edge, 0);
    for (int style = 0; style < 128; ++style) {
        if (lexer->description(style).isEmpty())
            continue;
        SCOPED_TRACE(lexer->description(style).toStdString());
        // Narrow, wide, punctuation, digit, underscore and blank characters; in a fixed-pitch
        // font, 100 of any of them match the blanks' width.
        for (const char c : {'i', 'W', 'm', '.', '0', '_', ' '}) {
            const QByteArray line(100, c);
            EXPECT_EQ(Editor()->SendScintilla(QsciScintilla::SCI_TEXTWIDTH, style, line.constData()), edge)
                << c;
        }
    }
}

} // namespace
