#include "Plugins/uPlugins.h"

#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Platform/FileTrust.h"
#include "Platform/ProcessMemory.h"
#include "Platform/ThreadName.h"
#include "Platform/uChildProcesses.h"
#include "Platform/uForkDrop.h"
#include "Plugins/uTelemetry.h"

// Python's headers use `slots` as a field name, which Qt defines as a macro.
#pragma push_macro("slots")
#undef slots
#include <pybind11/embed.h>
#pragma pop_macro("slots")

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#ifndef ZAV_PYTHON_EXECUTABLE
#define ZAV_PYTHON_EXECUTABLE "/usr/bin/python3.11"
#endif

namespace py = pybind11;

QPointer<TPluginManager> PluginManager;

namespace {

// The manager whose interpreter runs; the module functions and the output writers reach it here.
TPluginManager *g_active = nullptr;
// A failed start leaves CPython unable to start again in this process.
bool g_initFailed = false;
// An interpreter left unfinalized because script threads outlived the wait (see ScriptThreads):
// no manager owns it; the next CreateEngine finalizes it once those threads have ended.
bool g_leftRunning = false;
// How long a rebuild or the program's end waits for the threads a script started.
constexpr int kScriptThreadWaitMs = 1000;
// Finalizing joins every non-daemon multiprocessing child without limit: after this wait the
// program's children are told to end, and after the grace made to.
constexpr int kFinalizeWaitMs = 2000;
constexpr int kChildGraceMs = 2000;
constexpr int kChildKillWaitMs = 2000;

// A script failed; the message is "<exception type>: <text>", the traceback went to the sink.
class EPythonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A report value that cannot be converted.
class EVariantParse : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

QString Utf8(const std::string &s)
{
    return QString::fromStdString(s);
}

// ---- objects the program puts into the interpreter ----

// A process a script forked (os.fork, multiprocessing) has no window, and its copies of the log
// writers have no thread: what it prints or logs goes to standard error, a line at a time.
void ToStandardErrorInChild(const std::string &line)
{
    const std::string text = line + '\n';
    WriteToStandardError(text.data(), text.size());
}

// sys.stdout / sys.stderr: whole lines to the output sink.
struct TPyWriter
{
    std::string Buffer;

    void Write(const py::str &text)
    {
        Buffer += std::string(text);
        std::size_t at;
        while ((at = Buffer.find('\n')) != std::string::npos) {
            std::string line = Buffer.substr(0, at);
            Buffer.erase(0, at + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (InForkedChild())
                ToStandardErrorInChild(line);
            else if (g_active)
                g_active->Output(Utf8(line));
        }
    }
};

// sys.stdin: always at its end, so input() and help() raise EOFError instead of blocking the GUI.
// A text file as far as code that tidies up stdin looks (multiprocessing closes it in every child):
// it closes, and a closed one is read no more; there is no descriptor behind it.
struct TPyStdin
{
    bool Closed = false;

    void CheckOpen() const
    {
        if (Closed)
            throw py::value_error("I/O operation on closed file.");
    }
};

// Report and Datas: Value reads the program's dictionary; a write takes only a dictionary, and
// then, in either case, runs the change hook.
struct TPyVariable
{
    py::object *Slot = nullptr;
    void (*OnChange)(py::handle dict) = nullptr;
};

// A program object seen from scripts (plugins.MainForm): children by objectName, Qt properties
// and invokable methods. It does not own the object; a deleted one raises RuntimeError.
struct TPyQObject
{
    QPointer<QObject> Object;
};

QObject *Target(const TPyQObject &w)
{
    if (!w.Object)
        throw std::runtime_error("the wrapped object has been deleted");
    return w.Object.data();
}

py::object ToPython(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return py::none();
    case QMetaType::Bool:
        return py::bool_(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return py::int_(v.toLongLong());
    case QMetaType::ULongLong:
        return py::int_(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return py::float_(v.toDouble());
    case QMetaType::QStringList: {
        py::list list;
        for (const QString &s : v.toStringList())
            list.append(py::str(s.toStdString()));
        return list;
    }
    default:
        if (v.canConvert<QString>())
            return py::str(v.toString().toStdString());
        return py::none();
    }
}

QVariant FromPython(py::handle value, QMetaType type)
{
    QVariant v;
    if (PyBool_Check(value.ptr()))
        v = value.cast<bool>();
    else if (PyLong_Check(value.ptr()))
        v = value.cast<long long>();
    else if (PyFloat_Check(value.ptr()))
        v = value.cast<double>();
    else if (PyUnicode_Check(value.ptr()))
        v = Utf8(value.cast<std::string>());
    else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        QStringList list;
        for (py::handle item : value)
            list << Utf8(py::str(item).cast<std::string>());
        v = list;
    } else
        throw py::type_error("unsupported value type");
    if (!v.convert(type))
        throw py::type_error(std::string("cannot convert the value to ") + type.name());
    return v;
}

py::object InvokeMethod(QObject *o, const QByteArray &name, const py::args &args)
{
    const QMetaObject *meta = o->metaObject();
    constexpr int MaxArgs = 10;
    for (int i = meta->methodCount() - 1; i >= 0; --i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() != name || m.access() != QMetaMethod::Public ||
            (m.methodType() != QMetaMethod::Slot && m.methodType() != QMetaMethod::Method) ||
            m.parameterCount() != static_cast<int>(args.size()) || m.parameterCount() > MaxArgs)
            continue;
        std::vector<QVariant> values;
        try {
            for (int p = 0; p < m.parameterCount(); ++p)
                values.push_back(FromPython(args[static_cast<std::size_t>(p)], m.parameterMetaType(p)));
        } catch (const py::type_error &) {
            continue; // another overload may take these arguments
        }
        QGenericArgument a[MaxArgs];
        for (std::size_t p = 0; p < values.size(); ++p)
            a[p] = QGenericArgument(values[p].metaType().name(), values[p].constData());
        QVariant result;
        QGenericReturnArgument ret;
        if (m.returnMetaType().id() != QMetaType::Void && m.returnMetaType().isValid()) {
            result = QVariant(m.returnMetaType());
            ret = QGenericReturnArgument(m.returnMetaType().name(), result.data());
        }
        if (!m.invoke(o, Qt::DirectConnection, ret, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                      a[9]))
            throw std::runtime_error("calling " + name.toStdString() + " failed");
        return ToPython(result);
    }
    throw py::type_error("no method " + name.toStdString() + " takes these arguments");
}

py::object GetAttr(const TPyQObject &w, const std::string &attr)
{
    QObject *o = Target(w);
    const QString name = Utf8(attr);
    if (!name.isEmpty())
        if (QObject *child = o->findChild<QObject *>(name))
            return py::cast(TPyQObject{child});
    const QByteArray key = name.toUtf8();
    const QMetaObject *meta = o->metaObject();
    if (const int p = meta->indexOfProperty(key.constData()); p >= 0)
        return ToPython(meta->property(p).read(o));
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.name() == key && m.access() == QMetaMethod::Public &&
            (m.methodType() == QMetaMethod::Slot || m.methodType() == QMetaMethod::Method)) {
            QPointer<QObject> target = o;
            return py::cpp_function([target, key](const py::args &args) {
                if (!target)
                    throw std::runtime_error("the wrapped object has been deleted");
                return InvokeMethod(target.data(), key, args);
            });
        }
    }
    throw py::attribute_error(attr);
}

void SetAttr(const TPyQObject &w, const std::string &attr, py::handle value)
{
    QObject *o = Target(w);
    const QMetaObject *meta = o->metaObject();
    const int p = meta->indexOfProperty(attr.c_str());
    if (p < 0)
        throw py::attribute_error(attr);
    const QMetaProperty prop = meta->property(p);
    if (!prop.isWritable() || !prop.write(o, FromPython(value, prop.metaType())))
        throw py::attribute_error(attr + " cannot be written");
}

// ---- report decoding ----

std::int64_t RoundToInteger(double d, const char *key)
{
    const double r = std::nearbyint(d); // halves to even
    if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        throw EVariantParse(std::string(key) + ": the value is out of the integer range");
    return static_cast<std::int64_t>(r);
}

std::string TypeName(py::handle v)
{
    return Py_TYPE(v.ptr())->tp_name;
}

// A text spelling a number, read in the C locale: an integer first, then a real.
bool ParseNumber(py::handle v, std::int64_t *asInt, double &asReal)
{
    const QString s = Utf8(v.cast<std::string>()).trimmed();
    bool ok = false;
    const qlonglong i = s.toLongLong(&ok);
    if (ok) {
        if (asInt)
            *asInt = i;
        asReal = static_cast<double>(i);
        return true;
    }
    asReal = s.toDouble(&ok);
    return ok;
}

std::int64_t ToInteger(py::handle v, const char *key)
{
    PyObject *o = v.ptr();
    if (PyBool_Check(o))
        return o == Py_True ? -1 : 0;
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long r = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0)
            throw EVariantParse(std::string(key) + ": the integer is out of the 64-bit range");
        return r;
    }
    if (PyFloat_Check(o))
        return RoundToInteger(PyFloat_AsDouble(o), key);
    if (PyUnicode_Check(o)) {
        std::int64_t i = 0;
        double d = 0;
        if (!ParseNumber(v, &i, d))
            throw EVariantParse(std::string(key) + ": could not convert '" + v.cast<std::string>() +
                                "' into a number");
        return d == static_cast<double>(i) ? i : RoundToInteger(d, key);
    }
    throw EVariantParse(std::string(key) + ": could not convert a value of type " + TypeName(v) +
                        " into an integer");
}

double ToReal(py::handle v, const char *key)
{
    PyObject *o = v.ptr();
    if (PyBool_Check(o))
        return o == Py_True ? -1.0 : 0.0;
    if (PyLong_Check(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw EVariantParse(std::string(key) + ": the integer is too large for a real");
        }
        return d;
    }
    if (PyFloat_Check(o))
        return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) {
        double d = 0;
        if (!ParseNumber(v, nullptr, d))
            throw EVariantParse(std::string(key) + ": could not convert '" + v.cast<std::string>() +
                                "' into a number");
        return d;
    }
    throw EVariantParse(std::string(key) + ": could not convert a value of type " + TypeName(v) +
                        " into a real");
}

std::vector<std::uint8_t> ToBytes(py::handle v)
{
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()))
        throw EVariantParse("RAW: a list or tuple of integers 0..255 is needed, not " + TypeName(v));
    std::vector<std::uint8_t> bytes;
    for (py::handle item : v) {
        const std::int64_t b = ToInteger(item, "RAW");
        if (b < 0 || b > 255)
            throw EVariantParse("RAW: " + std::to_string(b) + " is no byte");
        bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
}

PyObject *Item(py::handle dict, const char *key)
{
    return PyDict_Check(dict.ptr()) ? PyDict_GetItemString(dict.ptr(), key) : nullptr; // borrowed
}

struct TReportKey
{
    const char *Key;
    std::uint8_t TmHidReport::*Byte;
    float TmHidReport::*Real;
};

// The keys in the order they are decoded.
const TReportKey kReportKeys[] = {
    {"ReportID", &TmHidReport::ReportID, nullptr},
    {"GameID", &TmHidReport::GameID, nullptr},
    {"FinalFFB", nullptr, &TmHidReport::FinalFFB},
    {"Fuel", nullptr, &TmHidReport::Fuel},
    {"MaxFuel", nullptr, &TmHidReport::MaxFuel},
    {"Gear", &TmHidReport::Gear, nullptr},
    {"Clutch", nullptr, &TmHidReport::Clutch},
    {"RPM", nullptr, &TmHidReport::RPM},
    {"MaxRPM", nullptr, &TmHidReport::MaxRPM},
    {"SpeedKmh", nullptr, &TmHidReport::SpeedKmh},
    {"TC", nullptr, &TmHidReport::TC},
    {"abs", nullptr, &TmHidReport::abs},
    {"BrakeBias", nullptr, &TmHidReport::BrakeBias},
    {"PitLimiterOn", &TmHidReport::PitLimiterOn, nullptr},
    {"IsInPitLane", &TmHidReport::IsInPitLane, nullptr},
};

void LogVariantParse(const std::exception &e)
{
    LogMsg(LogLevel::Error, QStringLiteral("VariantParse-") + QString::fromUtf8(e.what()), true);
}

// Field by field in key order, so a failure keeps what came before it and leaves the rest 0.
void UpdateReport(py::handle dict)
{
    TmReport = TmHidReport{};
    try {
        for (const TReportKey &k : kReportKeys) {
            PyObject *v = Item(dict, k.Key);
            if (k.Byte)
                TmReport.*(k.Byte) = v ? static_cast<std::uint8_t>(ToInteger(v, k.Key) & 0xFF) : 0;
            else
                TmReport.*(k.Real) = v ? static_cast<float>(ToReal(v, k.Key)) : 0.0f;
        }
        TmRawData.clear();
        if (PyObject *raw = Item(dict, "RAW"))
            TmRawData = ToBytes(raw);
        PyObject *mode = Item(dict, "SendMode");
        TmSendMode = mode ? static_cast<int>(ToInteger(mode, "SendMode")) : 0;
    } catch (const EVariantParse &e) {
        LogVariantParse(e);
    }
}

void UpdateDatas(py::handle dict)
{
    try {
        TmRawData.clear();
        PyObject *raw = Item(dict, "RAW");
        if (!raw)
            throw EVariantParse("RAW: the key is missing");
        TmRawData = ToBytes(raw);
    } catch (const EVariantParse &e) {
        LogVariantParse(e);
    }
}

// ---- the memory-usage window ----

QPointer<QDialog> g_memTracker;

void ShowMemTracker()
{
    if (!g_memTracker) {
        QWidget *parent = nullptr;
        if (g_active && g_active->parent() && g_active->parent()->isWidgetType())
            parent = static_cast<QWidget *>(g_active->parent());
        auto *dlg = new QDialog(parent);
        dlg->setObjectName(QStringLiteral("MemTracker"));
        dlg->setWindowTitle(QStringLiteral("Memory Usage"));
        dlg->setAttribute(Qt::WA_DeleteOnClose);
        auto *label = new QLabel(dlg);
        label->setObjectName(QStringLiteral("lblMemory"));
        (new QVBoxLayout(dlg))->addWidget(label);
        const auto refresh = [label] {
            const TProcessMemory m = ProcessMemoryUsage();
            label->setText(
                QStringLiteral("Resident: %1 kB\nVirtual: %2 kB").arg(m.ResidentKb).arg(m.VirtualKb));
        };
        refresh();
        auto *timer = new QTimer(dlg);
        timer->setInterval(1000);
        QObject::connect(timer, &QTimer::timeout, dlg, refresh);
        timer->start();
        g_memTracker = dlg;
    }
    g_memTracker->show();
    g_memTracker->raise();
}

void ListTimers()
{
    if (!g_active)
        return;
    g_active->Output(
        QStringLiteral("%1%2   %3")
            .arg(QStringLiteral("Timer"), QString(12, QLatin1Char(' ')), QStringLiteral("Interval")));
    const QHash<QString, quint32> registry = TimerRegistry();
    QStringList names = registry.keys();
    names.sort();
    for (const QString &name : names)
        g_active->Output(QStringLiteral("%1%2-  %3")
                             .arg(name, QString(std::max<qsizetype>(0, 17 - name.size()), QLatin1Char(' ')))
                             .arg(registry.value(name)));
}

void SetPattern(const py::int_ &idValue, const py::str &patternValue)
{
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(idValue.ptr(), &overflow);
    const QString pattern = Utf8(std::string(patternValue));
    if (overflow != 0 || id < 0 || id >= UdpBlockCount) {
        LogMsg(LogLevel::Plugin,
               QStringLiteral("Invalid shared memory block Id %1")
                   .arg(overflow ? Utf8(std::string(py::str(static_cast<py::handle>(idValue))))
                                 : QString::number(id)),
               true);
        return;
    }
    SetUdpPattern(static_cast<int>(id), pattern);
    LogMsg(LogLevel::Plugin,
           QStringLiteral("Packet with pattern %1 routed to shared memory block %2").arg(pattern).arg(id),
           true);
}

// ---- running texts ----

// Turns the pending Python error into EPythonError. The traceback goes to sys.stderr (the sink).
// exit() closes sys.stdin to tell a shell that it ends; the program goes on, and so does its stdin.
void ReopenStdin()
{
    try {
        const py::object in = py::module_::import("sys").attr("stdin");
        if (py::isinstance<TPyStdin>(in))
            in.cast<TPyStdin &>().Closed = false;
    } catch (const py::error_already_set &) {
        // No sys.stdin of the program's own: nothing to reopen.
    }
}

// SystemExit is handled like any error: printing it the standard way would end the program.
[[noreturn]] void ThrowPythonError()
{
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (t && PyErr_GivenExceptionMatches(t, PyExc_SystemExit))
        ReopenStdin();
    if (v && tb)
        PyException_SetTraceback(v, tb);
    const py::object type = py::reinterpret_steal<py::object>(t);
    const py::object value = py::reinterpret_steal<py::object>(v);
    const py::object trace = py::reinterpret_steal<py::object>(tb);
    std::string message = "Python error";
    try {
        if (type) {
            message = py::str(type.attr("__name__")).cast<std::string>();
            const std::string text = value ? py::str(value).cast<std::string>() : std::string();
            if (!text.empty())
                message += ": " + text;
        }
        const py::object lines =
            py::module_::import("traceback").attr("format_exception")(type, value, trace);
        py::module_::import("sys").attr("stderr").attr("write")(py::str("").attr("join")(lines));
    } catch (const py::error_already_set &) {
        // The message stands; the traceback could not be written.
    }
    throw EPythonError(message);
}

} // namespace

// ---- embedded modules ----

PYBIND11_EMBEDDED_MODULE(utils, m)
{
    py::options options;
    options.disable_function_signatures();
    m.def(
        "Log",
        [](const py::str &text) {
            if (InForkedChild())
                ToStandardErrorInChild(std::string(text));
            else
                LogMsg(LogLevel::Plugin, Utf8(std::string(text)), true);
        },
        "Log(string)");
    m.def("SetPattern", &SetPattern, "SetPattern(int, string)");
    m.def("ShowMemTracker", &ShowMemTracker, "ShowMemTracker()");
    m.def("listTimers", &ListTimers, "listTimer()");
}

PYBIND11_EMBEDDED_MODULE(plugins, m)
{
    py::class_<TPyQObject>(m, "_QObject")
        .def("__getattr__", &GetAttr)
        .def("__setattr__", &SetAttr)
        .def("__repr__", [](const TPyQObject &w) {
            if (!w.Object)
                return std::string("<deleted object>");
            return "<" + std::string(w.Object->metaObject()->className()) + " '" +
                   w.Object->objectName().toStdString() + "'>";
        });
    py::class_<TPyVariable>(m, "_Variable")
        .def_property(
            "Value", [](const TPyVariable &var) { return *var.Slot; },
            [](TPyVariable &var, const py::object &value) {
                if (py::isinstance<py::dict>(value))
                    *var.Slot = value;
                var.OnChange(*var.Slot);
            });
    py::class_<TPyWriter>(m, "_Writer")
        .def("write",
             [](TPyWriter &w, const py::str &text) {
                 w.Write(text);
                 return py::len(text);
             })
        .def("flush", [](TPyWriter &w) {
            // A child is about to end (multiprocessing flushes before it exits): nothing is left behind.
            if (InForkedChild() && !w.Buffer.empty()) {
                ToStandardErrorInChild(w.Buffer);
                w.Buffer.clear();
            }
        });
    py::class_<TPyStdin>(m, "_Stdin")
        .def("read",
             [](const TPyStdin &in, const py::args &) {
                 in.CheckOpen();
                 return std::string();
             })
        .def("readline",
             [](const TPyStdin &in, const py::args &) {
                 in.CheckOpen();
                 return std::string();
             })
        .def("readlines",
             [](const TPyStdin &in, const py::args &) {
                 in.CheckOpen();
                 return py::list();
             })
        .def("__iter__",
             [](py::object self) {
                 self.cast<const TPyStdin &>().CheckOpen();
                 return self;
             })
        .def("__next__",
             [](const TPyStdin &in) {
                 in.CheckOpen();
                 throw py::stop_iteration();
             })
        .def("readable",
             [](const TPyStdin &in) {
                 in.CheckOpen();
                 return true;
             })
        .def("writable",
             [](const TPyStdin &in) {
                 in.CheckOpen();
                 return false;
             })
        .def("seekable",
             [](const TPyStdin &in) {
                 in.CheckOpen();
                 return false;
             })
        .def("isatty",
             [](const TPyStdin &in) {
                 in.CheckOpen();
                 return false;
             })
        .def("fileno",
             [](const TPyStdin &) {
                 // What io raises for a stream without a descriptor (an OSError and a ValueError).
                 PyErr_SetString(py::module_::import("io").attr("UnsupportedOperation").ptr(), "fileno");
                 throw py::error_already_set();
             })
        .def("flush", [](const TPyStdin &in) { in.CheckOpen(); })
        .def("close", [](TPyStdin &in) { in.Closed = true; })
        .def_property_readonly("closed", [](const TPyStdin &in) { return in.Closed; })
        .def_property_readonly("encoding", [](const TPyStdin &) { return "utf-8"; })
        .def_property_readonly("errors", [](const TPyStdin &) { return "strict"; })
        .def_property_readonly("name", [](const TPyStdin &) { return "<stdin>"; })
        .def_property_readonly("mode", [](const TPyStdin &) { return "r"; });
    m.attr("MainForm") = py::none();
}

// ---- the manager ----

// pybind11's types are hidden and this one is not; it never leaves this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct TPluginManager::TEngine
{
    py::dict Main;
    py::object Report = py::dict();
    py::object Datas = py::dict();
    py::object ReportVar;
    py::object DatasVar;
    py::object Stdout;
    py::object Stderr;
    py::object Stdin;
    // The game script runs every tick: its compiled code is kept while its text stays the same.
    std::string CachedText;
    py::object CachedCode;

    void Run(const QString &text, bool cache)
    {
        const std::string source = text.toStdString();
        py::object code;
        if (cache && CachedCode && source == CachedText) {
            code = CachedCode;
        } else {
            // Compiled as it is, so traceback line numbers are the script's own.
            PyObject *c = Py_CompileString(source.c_str(), "<string>", Py_file_input);
            if (!c)
                ThrowPythonError();
            code = py::reinterpret_steal<py::object>(c);
            if (cache) {
                CachedText = source;
                CachedCode = code;
            }
        }
        PyObject *result = PyEval_EvalCode(code.ptr(), Main.ptr(), Main.ptr());
        if (!result)
            ThrowPythonError();
        Py_DECREF(result);
    }
};
#pragma GCC diagnostic pop

namespace {

// Script files are UTF-8; a byte-order mark is dropped.
QString ReadScriptFile(const QString &fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, f.errorString()).toStdString());
    QByteArray bytes = f.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    return QString::fromUtf8(bytes);
}

// Plug-ins run with the user's rights. A file runs only when, links resolved, it lies inside the
// plug-ins folder, and it and every folder up to the plug-ins folder belong to the user (or root)
// and no one else may write them: otherwise someone else could choose the code that runs.
// Throws the reason.
void CheckTrusted(const QString &path)
{
    const QString root = QFileInfo(PluginsDir()).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    if (root.isEmpty())
        throw std::runtime_error(
            QStringLiteral("the plug-ins folder %1 does not exist").arg(PluginsDir()).toStdString());
    if (real.isEmpty())
        throw std::runtime_error(QStringLiteral("%1 does not exist").arg(path).toStdString());
    if (real != root && !real.startsWith(root + QLatin1Char('/')))
        throw std::runtime_error(
            QStringLiteral("%1 is not loaded: it resolves to %2, outside the plug-ins folder %3")
                .arg(path, real, root)
                .toStdString());
    for (QString at = real;; at = QFileInfo(at).path()) {
        const QString problem = FileTrustProblem(at);
        if (!problem.isEmpty())
            throw std::runtime_error(
                QStringLiteral("%1 is not loaded: %2 is %3").arg(path, at, problem).toStdString());
        if (at == root)
            break;
    }
}

// The threads scripts started that are still alive after waiting up to `limitMs` for them to
// end (the interpreter's lock released meanwhile, so they can run to their end); empty when none.
// Python cannot stop a thread from outside, finalizing waits for every non-daemon thread without
// limit, and a daemon thread that outlives its interpreter would wake up in the rebuilt one: so
// while any script thread lives, the interpreter must stay as it is.
QStringList ScriptThreads(int limitMs)
{
    const py::object count = py::module_::import("_thread").attr("_count");
    QElapsedTimer waited;
    waited.start();
    while (count().cast<long>() > 0 && waited.elapsed() < limitMs) {
        py::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long live = count().cast<long>();
    if (live <= 0)
        return {};
    QStringList names;
    const py::object threading = py::module_::import("sys").attr("modules").attr("get")("threading");
    if (!threading.is_none()) {
        const py::object main = threading.attr("main_thread")();
        for (const py::handle thread : threading.attr("enumerate")())
            if (!thread.is(main))
                names << QStringLiteral("\"%1\"%2")
                             .arg(Utf8(py::str(thread.attr("name")).cast<std::string>()),
                                  thread.attr("daemon").cast<bool>() ? QStringLiteral(" (daemon)")
                                                                     : QString());
    }
    if (names.size() < live)
        names << QStringLiteral("%1 unnamed").arg(live - names.size());
    return names;
}

} // namespace

QString RunScriptPath(const QString &metaPath)
{
    if (!metaPath.endsWith(QLatin1String(".zap"), Qt::CaseInsensitive))
        return metaPath;
    QString path = metaPath;
    const qsizetype at = path.size() - 3;
    path[at + 2] = path[at + 2].isUpper() ? QLatin1Char('E') : QLatin1Char('e');
    return path;
}

TPluginManager::TPluginManager(QObject *owner, TPythonOutputSink sink, bool AEnabled)
    : QObject(owner), FEnabled(AEnabled), m_sink(std::move(sink)), m_mainForm(owner)
{
    setObjectName(QStringLiteral("PluginManager"));
    if (FEnabled)
        CreateEngine(m_sink);
}

TPluginManager::~TPluginManager()
{
    try {
        FInitialized = false;
        if (g_active == this) {
            // The program's end must not wait for ever on a script's thread.
            const QStringList live = ScriptThreads(kScriptThreadWaitMs);
            if (live.isEmpty()) {
                ReleaseEngine();
            } else {
                m_engine.reset();
                g_active = nullptr;
                g_leftRunning = true;
                const QString text =
                    QStringLiteral("The Python engine was not shut down: script threads still run (%1)")
                        .arg(live.join(QStringLiteral(", ")));
                LogMsg(LogLevel::Warn, text, true);
                std::fprintf(stderr, "ZAV UI: %s\n", text.toLocal8Bit().constData());
            }
        }
    } catch (const std::exception &e) {
        LogException(QStringLiteral("TPluginManager"), e);
        if (g_active == this) {
            g_active = nullptr;
            g_leftRunning = true;
        }
    }
    if (PluginManager == this)
        PluginManager = nullptr;
}

void TPluginManager::SetTelemetryCheckBox(QCheckBox *box)
{
    m_telemetryCheck = box;
}

void TPluginManager::Output(const QString &line) const
{
    // Without a sink there is nowhere to show it: a script printing every tick must not fill the disk.
    if (m_sink)
        m_sink(line);
}

namespace {

// Finalizing runs multiprocessing's exit handler, which waits for every child a script started and
// did not mark as a daemon, for as long as the child lives. Children still there after a while are
// ended, so the wait, and with it the program's end or a rebuild, is bounded.
void FinalizeInterpreter()
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        SetCurrentThreadName(QStringLiteral("python end"));
        std::unique_lock lock(mutex);
        if (done.wait_for(lock, std::chrono::milliseconds(kFinalizeWaitMs), [&] { return finished; }))
            return;
        lock.unlock();
        const TChildrenEnded ended = EndChildProcesses(kChildGraceMs, kChildKillWaitMs);
        if (ended.told > 0) {
            const QString text = QStringLiteral("The Python engine's end waited for %1 child process(es) "
                                                "a script started; they were told to end (%2 killed)")
                                     .arg(ended.told)
                                     .arg(ended.killed);
            LogMsg(LogLevel::Warn, text, true);
            std::fprintf(stderr, "ZAV UI: %s\n", text.toLocal8Bit().constData());
        }
    });
    try {
        py::finalize_interpreter();
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
        watchdog.join();
        throw;
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    watchdog.join();
}

} // namespace

void TPluginManager::ReleaseEngine()
{
    FInitialized = false;
    if (g_active != this)
        return;
    // Every object of the interpreter goes before it does.
    m_engine.reset();
    FinalizeInterpreter();
    g_active = nullptr;
}

bool TPluginManager::CreateEngine(TPythonOutputSink sink)
{
    m_sink = std::move(sink);
    try {
        if (g_active == this) {
            // Finalizing would wait for ever on a live non-daemon thread: keep the engine instead.
            const QStringList live = ScriptThreads(kScriptThreadWaitMs);
            if (!live.isEmpty()) {
                const QString text = QStringLiteral("The Python engine was not restarted: script threads "
                                                    "still run (%1); the running engine stays in use.")
                                         .arg(live.join(QStringLiteral(", ")));
                LogMsg(LogLevel::Warn, text, true);
                Output(text);
                return FInitialized;
            }
        }
        ReleaseEngine();
        if (g_active)
            throw std::runtime_error("another plug-in engine is running");
        if (g_leftRunning) {
            const QStringList live = ScriptThreads(kScriptThreadWaitMs);
            if (!live.isEmpty())
                throw std::runtime_error(
                    QStringLiteral("an earlier Python engine still runs script threads (%1); restart "
                                   "the program")
                        .arg(live.join(QStringLiteral(", ")))
                        .toStdString());
            FinalizeInterpreter();
            g_leftRunning = false;
        }
        if (g_initFailed)
            throw std::runtime_error("the Python interpreter failed to start earlier; restart the program");
        // Before any script runs, everything open is the program's own (its X and D-Bus connections,
        // log files, ports, locks): none of it stays in a process a script forks.
        static bool s_ownDescriptorsKept = false;
        if (!std::exchange(s_ownDescriptorsKept, true)) {
            try {
                DropAllOpenAtFork();
            } catch (const std::exception &e) {
                LogMsg(LogLevel::Warn,
                       QStringLiteral("Processes a plug-in forks may keep the program's files: %1")
                           .arg(QString::fromUtf8(e.what())),
                       false);
            }
        }

        PyConfig config;
        // Isolated: no PYTHON* variables, no user site, no current folder on sys.path.
        PyConfig_InitIsolatedConfig(&config);
        config.install_signal_handlers = 0; // the program owns its signals
        config.site_import = 1;             // Debian's dist-packages stay importable
        PyStatus status = PyConfig_SetBytesString(&config, &config.executable, ZAV_PYTHON_EXECUTABLE);
        // A portable bundle beside the program takes the place of the system's standard library.
        const QString home = AppDir() + QStringLiteral("python");
        if (!PyStatus_Exception(status) && QDir(home + QStringLiteral("/lib/python3.11")).exists())
            status = PyConfig_SetBytesString(&config, &config.home, QFile::encodeName(home).constData());
        if (PyStatus_Exception(status)) {
            PyConfig_Clear(&config);
            throw std::runtime_error(status.err_msg ? status.err_msg : "Python configuration failed");
        }
        try {
            py::initialize_interpreter(&config, 0, nullptr, false);
        } catch (...) {
            g_initFailed = true;
            throw;
        }
        g_active = this;
        LogMsg(LogLevel::Info,
               QStringLiteral(
                   "Python engine %1 (the system's libpython; Python/Version %2 and Python/DLLFileName "
                   "%3 are not used)")
                   .arg(QString::fromLatin1(Py_GetVersion()).section(QLatin1Char(' '), 0, 0),
                        Config.CustomPythonVersion.load(), Config.CustomPythonDLLFile.load()),
               true);

        auto engine = std::make_unique<TEngine>();
        engine->Main = py::reinterpret_borrow<py::dict>(py::module_::import("__main__").attr("__dict__"));
        py::module_ plugins = py::module_::import("plugins");
        py::module_::import("utils");
        py::module_ sys = py::module_::import("sys");
        engine->Stdout = py::cast(TPyWriter{});
        engine->Stderr = py::cast(TPyWriter{});
        engine->Stdin = py::cast(TPyStdin{});
        sys.attr("stdout") = engine->Stdout;
        sys.attr("stderr") = engine->Stderr;
        sys.attr("stdin") = engine->Stdin;
        plugins.attr("MainForm") = m_mainForm ? py::cast(TPyQObject{m_mainForm}) : py::none();
        engine->ReportVar = py::cast(TPyVariable{&engine->Report, &UpdateReport});
        engine->DatasVar = py::cast(TPyVariable{&engine->Datas, &UpdateDatas});
        engine->Main["Report"] = engine->ReportVar;
        engine->Main["Datas"] = engine->DatasVar;
        m_engine = std::move(engine);
        FInitialized = true;
        LoadGameScript(FCurrentGameID);
    } catch (const std::exception &e) {
        FInitialized = false;
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
    if (!FInitialized)
        LogMsg(LogLevel::Error, QStringLiteral("Unable to initialize Plugin Engine"), true);
    return FInitialized;
}

bool TPluginManager::RunText(const QString &text)
{
    if (!FInitialized)
        return false;
    try {
        m_engine->Run(text, false);
        return true;
    } catch (const EPythonError &) {
        return false;
    }
}

void TPluginManager::ClearReport()
{
    if (FInitialized && m_engine)
        PyDict_Clear(m_engine->Report.ptr());
}

void TPluginManager::LoadPlugins(QComboBox *selector)
{
    if (!FEnabled || !FInitialized)
        return;
    FPluginCache.clear();
    FPlugins.clear();
    try {
        const QString dir = PluginsDir();
        if (!QFileInfo(dir).isDir())
            return;
        CheckTrusted(dir);
        // Sorted case-insensitively, so the selector's indices (kept as LastPlayedGameID) stay put.
        const QFileInfoList entries = QDir(dir).entryInfoList(
            {QStringLiteral("*.zap")}, QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString fileName = entry.absoluteFilePath();
            TPluginInfo info;
            if (LoadPluginInfo(fileName, info))
                AddPlugin(selector, fileName, info);
        }
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QStringLiteral("Plugin error: ") + QString::fromUtf8(e.what()), true);
    }
}

bool TPluginManager::LoadPluginInfo(const QString &fileName, TPluginInfo &info)
{
    LogMsg(LogLevel::Info, QStringLiteral("Loading plugin: %1").arg(fileName), true);
    try {
        CheckTrusted(fileName);
        const QString text = ReadScriptFile(fileName);
        bool complete = false;
        try {
            // The namespace is shared: a meta script without PluginInfo must not answer with the
            // previous plug-in's.
            if (m_engine->Main.contains("PluginInfo"))
                PyDict_DelItemString(m_engine->Main.ptr(), "PluginInfo");
            m_engine->Run(text, false);
            const py::object result = m_engine->Main["PluginInfo"]();
            const auto attr = [&](const char *name) {
                return Utf8(py::str(result.attr(name)).cast<std::string>());
            };
            QString path = QDir(AppDir()).relativeFilePath(fileName);
            path.chop(4);
            path += QStringLiteral(".zap");
            info.Path = path.replace(QLatin1Char('\\'), QLatin1Char('/'));
            info.Name = attr("Name");
            info.PluginType = attr("PluginType");
            info.Author = attr("Author");
            info.Description = attr("Description");
            info.Version = attr("Version");
            info.MetaScript = text;
            complete = true;
        } catch (const EPythonError &) {
            info.Name.clear();
        } catch (const py::error_already_set &e) {
            Output(QString::fromUtf8(e.what()));
            info.Name.clear();
        }
        if (complete && !FPluginCache.contains(info.Path))
            FPluginCache.insert(info.Path, info);
        const QString type = info.PluginType.toLower();
        const bool valid =
            (type == QLatin1String("generic") || type == QLatin1String("telemetry")) && !info.Name.isEmpty();
        const bool loads = complete && valid && QFileInfo::exists(RunScriptPath(fileName));
        if (loads)
            LogMsg(LogLevel::Info, QStringLiteral("Plugin: %1 loaded").arg(fileName), true);
        else
            LogMsg(LogLevel::Warn, QStringLiteral("Plugin: %1 not loaded").arg(fileName), true);
        return loads;
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QStringLiteral("Plugin error: ") + QString::fromUtf8(e.what()), true);
        return false;
    }
}

void TPluginManager::AddPlugin(QComboBox *selector, const QString &fileName, const TPluginInfo &info)
{
    try {
        TPluginData data;
        data.FileName = RunScriptPath(fileName);
        data.MetaScript = info.MetaScript;
        CheckTrusted(data.FileName);
        data.Script = ReadScriptFile(data.FileName);
        if (info.PluginType == QLatin1String("telemetry")) {
            if (!selector)
                return;
            // The selector index of a game is its key.
            const int key = selector->count();
            FPlugins.insert(key, data);
            selector->addItem(info.Name);
        } else if (info.PluginType == QLatin1String("generic")) {
            m_engine->Run(data.Script, false);
        }
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QStringLiteral("AddPlugin error: ") + QString::fromUtf8(e.what()), true);
    }
}

bool TPluginManager::LoadGameScript(int GameID)
{
    const auto it = FPlugins.constFind(GameID);
    if (it == FPlugins.constEnd())
        return false;
    if (!FInitialized)
        return false;
    try {
        m_engine->Run(it->MetaScript, false);
        FScript = it->Script;
        return true;
    } catch (const std::exception &) {
        return false; // the traceback went to the output pane
    }
}

void TPluginManager::Clear()
{
    FScript.clear();
}

void TPluginManager::Exec()
{
    if (!FEnabled || !FInitialized)
        return;
    try {
        PyDict_Clear(m_engine->Report.ptr());
        m_engine->Run(FScript, true);
        FStats.IncCounter();
        FStats.CalcRate();
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
        LogMsg(LogLevel::Error, QStringLiteral("Stopping telemetry engine."), true);
        if (TelemetryEngine)
            TelemetryEngine->Stop();
        if (auto *box = qobject_cast<QCheckBox *>(m_telemetryCheck.data()))
            box->setChecked(false);
    }
}
