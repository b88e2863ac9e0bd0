#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <typeinfo>

#include <QByteArray>
#include <QMap>
#include <QString>

// What every fuzz target shares. A target calls FuzzInit() once (from LLVMFuzzerInitialize or its
// first input): a QCoreApplication for the process and AppDir in a temporary folder of its own, so
// nothing a parser writes lands in a user's folder.
void FuzzInit();

// The temporary folder FuzzInit made (with a trailing "/"), for targets that parse a file.
const std::string &FuzzWorkDir();

// Stops the run: libFuzzer counts the abort as a crash and keeps the input beside the message.
[[noreturn]] void FuzzFail(const std::string &what);

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzFail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #condition);                \
    } while (false)

QByteArray FuzzBytes(const std::uint8_t *data, std::size_t size);

// Every name below folder (links not followed), relative to it, with its content: "/" for a folder,
// "-> target" for a link. Two trees compare equal when nothing below the folder changed.
QMap<QString, QByteArray> FuzzFolderTree(const QString &folder);

// Runs `parse`. The parser may refuse its input only with `Refusal` (the program's own error for
// it); any other exception escaping is a finding. True when it was refused.
template <class Refusal, class Parse> bool FuzzRefusesOnlyWith(Parse &&parse)
{
    try {
        parse();
        return false;
    } catch (const Refusal &) {
        return true;
    } catch (const std::exception &e) {
        FuzzFail(std::string("escaped: ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        FuzzFail("escaped: an exception of unknown type");
    }
}

// A parser that must not throw at all.
template <class Parse> void FuzzNeverThrows(Parse &&parse)
{
    try {
        parse();
    } catch (const std::exception &e) {
        FuzzFail(std::string("escaped: ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        FuzzFail("escaped: an exception of unknown type");
    }
}
