#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QsciLexerPython;
class QsciScintilla;
class TPythonGUIInputOutputFix;

// The Scripting tab: a Python editor with its file, the interpreter's output pane, a one-line
// console with a command history, and the engine's Execute and Restart buttons. The editor, the
// pane and the history are built once, so returning to the tab never hides unsaved text. Every
// showing rebuilds the interpreter. Main thread only.
class TScriptEditForm : public QWidget
{
    Q_OBJECT
public:
    // Answers the chosen file, or an empty string when the dialog was cancelled (tests put
    // their own in place of the file dialogs).
    using TFileChooser = std::function<QString(QWidget *parent, bool save)>;

    explicit TScriptEditForm(QWidget *owner);

    void ApplyTheme(int theme);
    // Loads a file into the editor and makes it the current one (Plugins/LastScript); a file that
    // cannot be read is reported in the log window and changes nothing.
    void LoadScript(const QString &path);
    // The editor's change handler: "*" on the caption of a text that came from a file.
    void MarkModified();

    void btnExecClick();
    void btnOpenScriptClick();
    void btnSaveScriptClick();
    void btnSaveAsClick();
    void btnRestartClick();
    // The console's Enter key.
    void edtCmdEnter();
    void EngineMonTimer();

    void SetFileChooser(TFileChooser chooser) { m_chooser = std::move(chooser); }
    QString FileName() const { return m_fileName; }
    TPythonGUIInputOutputFix *OutputSink() const { return m_sink; }
    // "logs/history.log" under AppDir.
    static QString HistoryFilePath();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void UpdateCaption();
    // The file Save writes, shown in the caption and kept as Plugins/LastScript.
    void SetCurrentFile(const QString &path);
    void LoadHistory();
    void SaveHistory();
    // Writes the editor's text; a failure is logged to the log window and answers false.
    bool SaveEditorTo(const QString &path);
    // The current file no longer holds what was last loaded from it or saved to it.
    bool ChangedOnDisk() const;

    QGroupBox *gEditor = nullptr;
    QGroupBox *gLog = nullptr;
    QsciScintilla *Editor = nullptr;
    QsciLexerPython *m_lexer = nullptr;
    QPlainTextEdit *LogMemo = nullptr;
    QPushButton *btnExec = nullptr;
    QPushButton *btnOpenScript = nullptr;
    QPushButton *btnSaveScript = nullptr;
    QPushButton *btnSaveAs = nullptr;
    QPushButton *btnRestart = nullptr;
    QComboBox *edtCmd = nullptr;
    QTimer *EngineMon = nullptr;
    TPythonGUIInputOutputFix *m_sink = nullptr;
    TFileChooser m_chooser;
    QString m_fileName;     // the current file; empty until one is loaded
    QString m_savedText;    // the editor's text as last loaded or saved
    QByteArray m_diskBytes; // the current file's bytes as last read or written
    bool m_modified = false;
    bool m_loading = false;
    int m_theme = 0; // ttDark
};
