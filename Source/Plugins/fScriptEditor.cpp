/*
 * Runs the Python script pane: a QScintilla editor with a Python lexer, an output memo, a console
 * combo box with command history, and buttons to execute, open, save and restart the engine.
 * Script output reaches the memo through m_sink, which is attached on the first non-spontaneous
 * showing, when the engine is also created through PluginManager. Opening and saving go through
 * m_chooser and WriteFileAtomically; m_savedText and m_diskBytes keep the last loaded or saved
 * text and bytes, so a save can skip unchanged text and notice edits made elsewhere. The last
 * script path is kept in the config file and reopened at construction, and the history lives in
 * logs/history.log, newest first.
 */
#include "Plugins/fScriptEditor.h"

#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/uAtomicFile.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Plugins/PythonGUIInputOutputPatch.h"
#include "Plugins/uPlugins.h"

#include <Qsci/qscilexerpython.h>
#include <Qsci/qsciscintilla.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Caps the history both when it is loaded and when a command is added, and sets how many items the
// drop-down shows.
constexpr int kHistoryMax = 30;
const QString kCaption = QStringLiteral("Script");

QString DefaultChooser(QWidget *parent, bool save)
{
    const QString filter = QStringLiteral("Any (*);;ZAV Plugins (*.zae *.zap);;Python scripts (*.py)");
    QString selected = QStringLiteral("ZAV Plugins (*.zae *.zap)");
    // The folder is created first so both dialogs can open in it, with the plug-in filter
    // selected. An empty return means the dialog was cancelled.
    QDir().mkpath(PluginsDir());
    return save ? QFileDialog::getSaveFileName(parent, QString(), PluginsDir(), filter, &selected)
                : QFileDialog::getOpenFileName(parent, QString(), PluginsDir(), filter, &selected,
                                               QFileDialog::ReadOnly);
}

// The console's Enter key, taken before the combo box acts on it. The combo box is the focus proxy
// of its line edit: real key presses reach the combo box, which hands them on to the line edit's
// event() directly, past any filter on the line edit.
class TEnterFilter : public QObject
{
public:
    TEnterFilter(QObject *parent, std::function<void()> onEnter)
        : QObject(parent), m_onEnter(std::move(onEnter))
    {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            // Both Enter keys are consumed: returning true keeps the combo box from also acting on
            // them, and an exception from the handler is logged instead of escaping the event
            // loop. Every other event goes to the base filter.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                CatchAndLog("edtCmdKeyPress", m_onEnter);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onEnter;
};

// The editor's font: the system's fixed-pitch one, so the edge line stands at column 100 and
// indentation lines up.
QFont FixedPitchFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Judged by the glyphs: fonts with a few double-width glyphs do not call themselves fixed-pitch.
    const QFontMetricsF metrics(font);
    // Equal advances for 'i' and 'W' mean the system font is kept as it is.
    if (metrics.horizontalAdvance(QLatin1Char('i')) != metrics.horizontalAdvance(QLatin1Char('W'))) {
        // A platform without a theme may name none: ask font matching for one.
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
    }
    return font;
}

// Every style of the Python lexer, readable on both themes' paper (black, white); the lexer's
// own colours (navy keywords, grey block comments) are made for white only.
struct TStyleColours
{
    int style;
    QRgb dark;
    QRgb light;
};
// Each entry pairs a lexer style with its dark-theme and light-theme colours as 0xRRGGBB. The
// table drives both the fonts set in the constructor and the colours set in ApplyTheme; a style
// not listed keeps the lexer's own.
constexpr TStyleColours kStyleColours[] = {
    {QsciLexerPython::Default, 0xFFFFFF, 0x000000},
    {QsciLexerPython::Comment, 0x6A9955, 0x007F00},
    {QsciLexerPython::Number, 0xB5CEA8, 0x007F7F},
    {QsciLexerPython::DoubleQuotedString, 0xCE9178, 0x7F007F},
    {QsciLexerPython::SingleQuotedString, 0xCE9178, 0x7F007F},
    {QsciLexerPython::Keyword, 0x569CD6, 0x00007F},
    {QsciLexerPython::TripleSingleQuotedString, 0xCE9178, 0x7F0000},
    {QsciLexerPython::TripleDoubleQuotedString, 0xCE9178, 0x7F0000},
    {QsciLexerPython::ClassName, 0x4EC9B0, 0x0000FF},
    {QsciLexerPython::FunctionMethodName, 0xDCDCAA, 0x007F7F},
    {QsciLexerPython::Operator, 0xFFFFFF, 0x000000},
    {QsciLexerPython::Identifier, 0xFFFFFF, 0x000000},
    {QsciLexerPython::CommentBlock, 0x6A9955, 0x5F5F5F},
    {QsciLexerPython::UnclosedString, 0xF44747, 0xC00000},
    {QsciLexerPython::HighlightedIdentifier, 0x9CDCFE, 0x407090},
    {QsciLexerPython::Decorator, 0xC586C0, 0x805000},
    {QsciLexerPython::DoubleQuotedFString, 0xCE9178, 0x7F007F},
    {QsciLexerPython::SingleQuotedFString, 0xCE9178, 0x7F007F},
    {QsciLexerPython::TripleSingleQuotedFString, 0xCE9178, 0x7F0000},
    {QsciLexerPython::TripleDoubleQuotedFString, 0xCE9178, 0x7F0000},
};

// The object name doubles as the context CatchAndLog reports for the button's click, such as
// "btnExecClick".
QPushButton *AddButton(QWidget *parent, QLayout *layout, const char *name, const char *text)
{
    auto *b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    layout->addWidget(b);
    return b;
}

} // namespace

// m_chooser starts as DefaultChooser; m_sink is created here so showEvent can attach it to the
// memo later.
TScriptEditForm::TScriptEditForm(QWidget *owner) : QWidget(owner), m_chooser(DefaultChooser)
{
    setObjectName(QStringLiteral("ScriptEditForm"));
    m_sink = new TPythonGUIInputOutputFix(this);

    auto *root = new QVBoxLayout(this);
    auto *top = new QHBoxLayout;
    root->addLayout(top, 1);

    gEditor = new QGroupBox(kCaption, this);
    gEditor->setObjectName(QStringLiteral("gEditor"));
    top->addWidget(gEditor, 1);
    gLog = new QGroupBox(QStringLiteral("Output"), this);
    gLog->setObjectName(QStringLiteral("gLog"));
    gLog->setFixedWidth(325);
    top->addWidget(gLog);

    Editor = new QsciScintilla(gEditor);
    Editor->setObjectName(QStringLiteral("Editor"));
    Editor->setUtf8(true);
    m_lexer = new QsciLexerPython(Editor);
    m_lexer->setAutoIndentStyle(QsciScintilla::AiMaintain | QsciScintilla::AiOpening);
    // One fixed-pitch family for every style; the lexer's bold and italic stay.
    const QFont fixed = FixedPitchFont();
    m_lexer->setDefaultFont(fixed);
    for (const TStyleColours &c : kStyleColours) {
        QFont font = fixed;
        // Bold and italic are read from the lexer's own default font for the style before the
        // family is replaced.
        font.setBold(m_lexer->defaultFont(c.style).bold());
        font.setItalic(m_lexer->defaultFont(c.style).italic());
        m_lexer->setFont(font, c.style);
    }
    Editor->setLexer(m_lexer);
    Editor->setAutoIndent(true);
    Editor->setFolding(QsciScintilla::BoxedTreeFoldStyle);
    Editor->setEdgeMode(QsciScintilla::EdgeLine);
    Editor->setEdgeColumn(100);
    Editor->setWrapMode(QsciScintilla::WrapWord);
    // Indentation uses tab characters four columns wide.
    Editor->setIndentationsUseTabs(true);
    Editor->setTabWidth(4);
    Editor->setFrameShape(QFrame::NoFrame);
    QFont gutterFont = fixed;
    gutterFont.setPointSize(10);
    Editor->setMarginsFont(gutterFont);
    Editor->setMarginLineNumbers(0, true);
    // The line-number margin is as wide as five digits in the margin font.
    Editor->setMarginWidth(0, QStringLiteral("00000"));
    auto *editorLayout = new QVBoxLayout(gEditor);
    editorLayout->addWidget(Editor);
    // Every edit, LoadScript's setText included, reaches MarkModified, which skips the load
    // through m_loading.
    connect(Editor, &QsciScintilla::textChanged, this,
            [this] { CatchAndLog("MarkModified", [this] { MarkModified(); }); });

    LogMemo = new QPlainTextEdit(gLog);
    LogMemo->setObjectName(QStringLiteral("LogMemo"));
    LogMemo->setReadOnly(true);
    LogMemo->setFrameShape(QFrame::NoFrame);
    LogMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    auto *logLayout = new QVBoxLayout(gLog);
    logLayout->addWidget(LogMemo);

    auto *bottom = new QHBoxLayout;
    root->addLayout(bottom);
    btnExec = AddButton(this, bottom, "btnExec", "Execute");
    btnOpenScript = AddButton(this, bottom, "btnOpenScript", "Open");
    btnSaveScript = AddButton(this, bottom, "btnSaveScript", "Save");
    btnSaveAs = AddButton(this, bottom, "btnSaveAs", "Save As");
    btnRestart = AddButton(this, bottom, "btnRestart", "Restart Engine");
    edtCmd = new QComboBox(this);
    edtCmd->setObjectName(QStringLiteral("edtCmd"));
    edtCmd->setEditable(true);
    // The combo box never adds typed text itself; only edtCmdEnter puts new commands at the top.
    edtCmd->setInsertPolicy(QComboBox::NoInsert);
    edtCmd->setMaxVisibleItems(kHistoryMax);
    // The filter sits on the combo box and is owned by the form, so it lives as long as the form.
    edtCmd->installEventFilter(new TEnterFilter(this, [this] { edtCmdEnter(); }));
    bottom->addWidget(edtCmd, 1);

    const std::pair<QPushButton *, void (TScriptEditForm::*)()> handlers[] = {
        {btnExec, &TScriptEditForm::btnExecClick},
        {btnOpenScript, &TScriptEditForm::btnOpenScriptClick},
        {btnSaveScript, &TScriptEditForm::btnSaveScriptClick},
        {btnSaveAs, &TScriptEditForm::btnSaveAsClick},
        {btnRestart, &TScriptEditForm::btnRestartClick},
    };
    for (const auto &[button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, [this, button = button, handler = handler] {
            const QByteArray where = button->objectName().toLatin1() + "Click";
            CatchAndLog(where.constData(), [this, handler] { (this->*handler)(); });
        });

    EngineMon = new QTimer(this);
    EngineMon->setObjectName(QStringLiteral("EngineMon"));
    // Polled every 200 ms while the pane shows, so Execute becomes enabled once the engine is
    // ready.
    EngineMon->setInterval(200);
    connect(EngineMon, &QTimer::timeout, this,
            [this] { CatchAndLog("EngineMonTimer", [this] { EngineMonTimer(); }); });

    LoadHistory();
    const QString last = ConfigFile() ? ConfigFile()->Read(Keys::Plugins::LastScript) : QString();
    // The last script is reopened only if it is still an existing file.
    if (!last.isEmpty() && QFileInfo(last).isFile())
        LoadScript(last);
    // Applies the starting value of m_theme; showEvent applies the current one again on each
    // showing.
    ApplyTheme(m_theme);
}

QString TScriptEditForm::HistoryFilePath()
{
    return AppDir() + QStringLiteral("logs/history.log");
}

void TScriptEditForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return; // the window came back from the task bar; the tab itself did not change
    CatchAndLog("ScriptEditShow", [this] {
        // The pane takes the output from the first showing on; until then what scripts print is dropped.
        if (!m_sink->Output())
            m_sink->SetOutput(LogMemo);
        // The engine is created on every non-spontaneous showing while the plug-in manager is
        // enabled, with the sink as its output.
        if (PluginManager && PluginManager->Enabled())
            PluginManager->CreateEngine(m_sink->Sink());
        EngineMon->start();
        // Called once at start so Execute reflects the engine without waiting for the first tick.
        EngineMonTimer();
        ApplyTheme(m_theme);
    });
}

void TScriptEditForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // Polling stops while the pane is hidden; a spontaneous hide, such as minimising the window,
    // keeps it running.
    EngineMon->stop();
}

void TScriptEditForm::ApplyTheme(int theme)
{
    m_theme = theme;
    // Any value other than ttDark gives the light colours.
    const bool dark = theme == ttDark;
    const QColor text = dark ? QColor(Qt::white) : QColor(Qt::black);
    const QColor paper = dark ? QColor(Qt::black) : QColor(Qt::white);
    const QColor gutter = dark ? QColor(0x3B, 0x3B, 0x3B) : QColor(0xFF, 0xFB, 0xF0);

    // With a lexer the styles carry the colours; the editor's own would be overwritten.
    m_lexer->setDefaultColor(text);
    m_lexer->setDefaultPaper(paper);
    // Style -1 sets the paper of every style at once.
    m_lexer->setPaper(paper, -1);
    for (const TStyleColours &c : kStyleColours)
        m_lexer->setColor(QColor::fromRgb(dark ? c.dark : c.light), c.style);
    Editor->setCaretForegroundColor(text);
    Editor->setMarginsBackgroundColor(gutter);
    Editor->setMarginsForegroundColor(text);
    Editor->setFoldMarginColors(gutter, gutter);

    // The console's text is white on the dark theme; on the light one white would not be seen.
    QPalette cmd = edtCmd->lineEdit()->palette();
    cmd.setColor(QPalette::Text, text);
    edtCmd->lineEdit()->setPalette(cmd);

    QPalette pal = LogMemo->palette();
    pal.setColor(QPalette::Base, paper);
    pal.setColor(QPalette::Text, text);
    LogMemo->setPalette(pal);
}

void TScriptEditForm::UpdateCaption()
{
    // Example: an edited file "a.py" gives "Script - a.py*"; with no file the title is just
    // "Script".
    QString caption = m_fileName.isEmpty() ? kCaption : kCaption + QStringLiteral(" - ") + m_fileName;
    if (m_modified)
        caption += QLatin1Char('*');
    gEditor->setTitle(caption);
}

void TScriptEditForm::LoadScript(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened is logged, and the editor keeps its text and current file.
    if (!f.open(QIODevice::ReadOnly)) {
        LogMsg(LogLevel::Error, QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()),
               true);
        return;
    }
    const QByteArray bytes = f.readAll();
    m_loading = true;
    // The three bytes are the UTF-8 byte order mark, dropped so it does not appear in the text;
    // m_loading keeps MarkModified from counting the load as an edit.
    Editor->setText(QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes));
    m_loading = false;
    // The baseline is the editor's own text after loading, so a later save compares like with
    // like; m_diskBytes keeps the raw bytes, mark included, for ChangedOnDisk.
    m_savedText = Editor->text();
    m_diskBytes = bytes;
    SetCurrentFile(path);
}

void TScriptEditForm::SetCurrentFile(const QString &path)
{
    m_fileName = path;
    m_modified = false;
    UpdateCaption();
    // Stored as LastScript so the constructor can reopen the file next time.
    if (TBrimConfig *config = ConfigFile())
        config->Write(Keys::Plugins::LastScript, path);
}

void TScriptEditForm::MarkModified()
{
    // The title is marked once per run of changes; an untitled text, or a file no longer on disk,
    // is never marked, since Save would not write it.
    if (m_loading || m_modified || m_fileName.isEmpty() || !QFileInfo(m_fileName).isFile())
        return;
    m_modified = true;
    UpdateCaption();
}

bool TScriptEditForm::SaveEditorTo(const QString &path)
{
    const QString text = Editor->text();
    // Written as UTF-8 without a byte order mark.
    const QByteArray bytes = text.toUtf8();
    const QString failure = WriteFileAtomically(path, bytes);
    // Only a successful write moves both baselines; a failure is logged and they stay as they
    // were.
    if (failure.isEmpty()) {
        m_savedText = text;
        m_diskBytes = bytes;
        return true;
    }
    LogMsg(LogLevel::Error, QStringLiteral("Cannot save file \"%1\". %2").arg(path, failure), true);
    return false;
}

bool TScriptEditForm::ChangedOnDisk() const
{
    QFile f(m_fileName);
    // A file that cannot be read is not known to be unchanged.
    return !f.open(QIODevice::ReadOnly) || f.readAll() != m_diskBytes;
}

void TScriptEditForm::btnExecClick()
{
    if (!PluginManager)
        return;
    // The previous report is cleared before the run.
    PluginManager->ClearReport();
    // A failure is shown by the interpreter's traceback in the output pane.
    PluginManager->RunText(Editor->text());
}

void TScriptEditForm::btnOpenScriptClick()
{
    const QString path = m_chooser(this, false);
    if (!path.isEmpty())
        LoadScript(path);
}

void TScriptEditForm::btnSaveScriptClick()
{
    // Without an existing current file, Save does nothing; Save As names one.
    if (m_fileName.isEmpty() || !QFileInfo(m_fileName).isFile())
        return;
    // An unchanged text is not written: a newer file on disk, edited elsewhere, stays as it is.
    if (Editor->text() != m_savedText) {
        // Example: the text was changed in the editor and the file was rewritten elsewhere since
        // the load, so the dialog asks; any answer but OK leaves both the file and the marker as
        // they are.
        if (ChangedOnDisk() &&
            ConfirmDialog(QStringLiteral("\"%1\" has changed on disk since it was opened.\n"
                                         "Overwrite it with the editor's text?")
                              .arg(m_fileName)) != DialogResultOk)
            return;
        if (!SaveEditorTo(m_fileName))
            return;
    }
    // Also reached for unchanged text, which only clears the marker.
    m_modified = false;
    UpdateCaption();
}

void TScriptEditForm::btnSaveAsClick()
{
    const QString path = m_chooser(this, true);
    if (path.isEmpty() || !SaveEditorTo(path))
        return;
    // The saved file becomes the current one, so a later Save writes this file.
    SetCurrentFile(path);
}

void TScriptEditForm::btnRestartClick()
{
    LogMsg(LogLevel::Info, QStringLiteral("Restarting Python engine..."), true);
    // The button is off while CreateEngine runs, and the result is logged either way.
    btnRestart->setEnabled(false);
    const bool up = PluginManager && PluginManager->CreateEngine(m_sink->Sink());
    LogMsg(LogLevel::Info,
           up ? QStringLiteral("Python engine is up")
              : QStringLiteral("Unable to init Python engine. Please restart the UI"),
           true);
    btnRestart->setEnabled(true);
    // Refreshes Execute at once for the new engine state.
    EngineMonTimer();
}

void TScriptEditForm::edtCmdEnter()
{
    const QString text = edtCmd->currentText();
    const QString trimmed = text.trimmed();
    const auto clearConsole = [this] {
        edtCmd->setCurrentIndex(-1);
        edtCmd->clearEditText();
    };
    // The interactive help would wait for input that never comes.
    if (trimmed == QLatin1String("help()")) {
        clearConsole();
        return;
    }
    // A command that RunText does not accept is cleared and not kept in history.
    if (!PluginManager || !PluginManager->RunText(text)) {
        clearConsole();
        return;
    }
    // MatchFixedString is case-insensitive, so "Print(1)" is not added beside "print(1)". The
    // command is stored untrimmed; trimming only decides emptiness. At 30 entries the last, oldest
    // one is removed before the new one goes first.
    if (!trimmed.isEmpty() && edtCmd->findText(text, Qt::MatchFixedString) < 0) {
        if (edtCmd->count() >= kHistoryMax)
            edtCmd->removeItem(edtCmd->count() - 1);
        edtCmd->insertItem(0, text);
        SaveHistory();
    }
    clearConsole();
    // Output is flushed to the memo before scrolling, so the scroll reaches the command's output.
    m_sink->Flush();
    LogMemo->verticalScrollBar()->setValue(LogMemo->verticalScrollBar()->maximum());
}

void TScriptEditForm::EngineMonTimer()
{
    // Execute is enabled only while the engine reports itself initialized.
    btnExec->setEnabled(PluginManager && PluginManager->Initialized());
}

void TScriptEditForm::LoadHistory()
{
    QFile f(HistoryFilePath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return; // no history yet
    // Lines are read in file order, which SaveHistory writes newest first, so the newest 30
    // non-blank lines are kept.
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (edtCmd->count() >= kHistoryMax)
            break;
        if (!line.trimmed().isEmpty())
            edtCmd->addItem(line);
    }
    // The console starts with empty text instead of the first history entry.
    edtCmd->setCurrentIndex(-1);
}

void TScriptEditForm::SaveHistory()
{
    QDir().mkpath(AppDir() + QStringLiteral("logs"));
    QStringList lines;
    for (int i = 0; i < edtCmd->count(); ++i)
        lines << edtCmd->itemText(i);
    // Every item is written one per line with a final line break; LoadHistory skips the blank line
    // this leaves at the end.
    const QByteArray bytes = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    // A failed write is only logged; the history in the combo box stays as it is.
    if (const QString failure = WriteFileAtomically(HistoryFilePath(), bytes); !failure.isEmpty())
        LogMsg(LogLevel::Error, QStringLiteral("Cannot save file \"%1\". %2").arg(HistoryFilePath(), failure),
               true);
}
