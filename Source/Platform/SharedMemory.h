#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

// Named shared memory that other local programs (game bridges, plug-in scripts) open by name.
//
// POSIX objects outlive the process, even a crash: a block is zeroed when this process creates it,
// adopted (content kept) when it already exists and belongs to this user, and every name opened
// here is unlinked by UnlinkSharedMemoryBlocks, which both exit paths call. Blocks are mode 0600,
// so other local users can neither read nor feed them (an object of another user fails with EACCES).
// Views stay mapped until the process ends.

class TSharedMemoryBlock
{
public:
    // Opens or creates the object "<prefix><name>" of at least `size` bytes and maps all of it.
    // Raises std::runtime_error with the system's reason when that fails.
    static std::unique_ptr<TSharedMemoryBlock> Open(const QString &name, std::size_t size);

    ~TSharedMemoryBlock(); // keeps the mapping: readers may still hold pointers into it
    TSharedMemoryBlock(const TSharedMemoryBlock &) = delete;
    TSharedMemoryBlock &operator=(const TSharedMemoryBlock &) = delete;

    std::uint8_t *Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    // The object's full name ("/$ZAVUDP0").
    QString Name() const { return m_name; }
    // This process created the object (it did not exist before).
    bool Created() const { return m_created; }

private:
    TSharedMemoryBlock(QString name, std::uint8_t *data, std::size_t size, bool created);

    QString m_name;
    std::uint8_t *m_data;
    std::size_t m_size;
    bool m_created;
};

// "/" by default. Tests run in parallel processes and give each its own prefix.
QString SharedMemoryPrefix();
void SetSharedMemoryPrefix(const QString &prefix);

// Unlinks every object opened so far; the exit routine calls it before either way of ending.
// Mappings stay valid.
void UnlinkSharedMemoryBlocks();

// The path under which a script opens a block ("/dev/shm/$ZAVUDP0").
QString SharedMemoryPath(const QString &name);
