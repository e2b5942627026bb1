#pragma once
// A file another program appends lines to, read on from where the last read stopped. The file
// is known again by its device and inode and by the bytes just before the read position: a file
// written over in place (cut and written again before it is looked at, or rewritten in one open)
// keeps its name, its inode and, when longer, a size that looks right. What follows the last
// line end is held back as unfinished: the writer may still be in the middle of that line.
//
// It does no waiting and knows no clock: the caller says when to look again.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quorvane::log {

// Which file a name stood for: a file replaced under the same name is another file.
struct FileIdentity {
    quint64 device = 0, inode = 0; // 0 and 0: not known yet

    [[nodiscard]] bool known() const { return device != 0 || inode != 0; }
    bool operator==(const FileIdentity &) const = default;
};

// What the file system says of a path now, links followed: whether it is there, which file, how long.
struct FileFacts {
    bool exists = false;
    quint64 device = 0, inode = 0;
    qint64 size = 0;
};
[[nodiscard]] FileFacts factsOf(const QString &path);

// A short hash of the bytes that end at a read position, kept beside it so that a file made again
// on the old inode (a file system reuses a freed inode at once) is told from the one it replaces.
struct Tail {
    int length = 0; // 0: not known
    quint32 hash = 0;
    bool operator==(const Tail &) const = default;
};
// The last GrowingFile::KeptBytes at most of `line`'s text and its LF.
[[nodiscard]] Tail tailOf(QByteArrayView line);

class GrowingFile {
public:
    // Kept of what was read, to know the file again. A sample line is shorter than this.
    static constexpr qsizetype KeptBytes = 64;

    enum class Look {
        Readable,    // the same file, at least as long as what was read of it
        Missing,     // no file of that name
        Failed,      // it could not be opened or looked at: error() says why
        NotPlain,    // a device, a pipe or a folder in its place would never end: not even opened
        Replaced,    // another file under the name
        WrittenOver, // the bytes before the read position are no longer those read
        Shorter,     // cut shorter than what was read of it
    };

    // A line taken; its text is valid until the next read or close.
    struct Line {
        QByteArrayView text; // without its LF; empty for a line passed over
        qint64 end = 0;      // the offset just after its LF
        bool passedOver = false;
    };

    // A copy has what was read, and is closed.

    // Reading starts at `at`: 0, or just after a line end, or (lineEndBefore false) just after an
    // unfinished tail that was passed over. `id` not known: taken from the file at the next open.
    // `tail`, when known, must match the bytes before `at` for the file to be the same one.
    void reset(const QString &path, qint64 at = 0, FileIdentity id = {}, bool lineEndBefore = true,
               Tail tail = {});

    // Opens the file and tells whether it can be read on. Only Readable leaves it open.
    Look open();
    // The same for a file still open from before, looked at through its descriptor (one fstat,
    // not a reopen): whether another file has come under the name is for the caller to tell (by
    // a watch, or a look at the name), and whether it was written over shows at the next read.
    Look refresh();
    // Closes it and lets go of the lines taken.
    void close();
    // Lets go of the lines taken, and keeps the file open.
    void letGo();
    [[nodiscard]] bool isOpen() const { return m_fd.fd >= 0; }
    [[nodiscard]] qint64 size() const { return m_size; }         // as open() saw it
    [[nodiscard]] FileIdentity found() const { return m_found; } // the file open() found
    [[nodiscard]] int error() const { return m_error; }          // errno of the last failure

    // Reads at most `most` bytes beyond what was read, no further than the size open() saw: a
    // file written faster than it is read still gives a read an end. 0 at that end, -1 on error,
    // WrittenOverRead when the bytes before the read position are no longer those read (checked
    // in the same read, at the first read after each open()).
    static constexpr qint64 WrittenOverRead = -2;
    qint64 read(qint64 most);

    // The next whole line read, or nothing while the rest is unfinished.
    std::optional<Line> nextLine();
    // Every whole line read, at once, ending with its LF; valid until the next read or close.
    QByteArrayView takeLines();
    // What was read and not yet taken: whole lines not yet asked for, then the unfinished line.
    [[nodiscard]] QByteArrayView held() const { return QByteArrayView(m_held).sliced(m_from); }
    // What is held (no whole line: take those first) is too long to be a line: its bytes are let
    // go and reading goes on to its end without holding it; that end is given as a line passed over.
    void passOver();
    // Zeros where a line would begin (what a power cut leaves of a block that never reached the
    // disk) are no line's: they are passed, however many.
    void skipZeros();
    [[nodiscard]] bool passingOver() const { return m_passing; }

    [[nodiscard]] const QString &path() const { return m_path; }
    [[nodiscard]] FileIdentity identity() const { return m_id; }
    [[nodiscard]] qint64 end() const { return m_end; }       // just after the last line taken
    [[nodiscard]] qint64 readTo() const { return m_readTo; } // bytes read

private:
    // Open between open() and close(); a copy of it is closed, so a GrowingFile can be copied.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor &) {}
        Descriptor &operator=(const Descriptor &);
        ~Descriptor() { close(); }
        void close();
    };

    QString m_path;
    FileIdentity m_id;
    qint64 m_end = 0;
    qint64 m_readTo = 0;
    QByteArray m_kept;        // the last bytes read, ending at m_readTo
    Tail m_tail;              // to be checked before the first read
    bool m_checkKept = false; // the next read checks m_kept first
    QByteArray m_held;        // bytes read after m_end's line, from m_from
    qsizetype m_from = 0;
    bool m_passing = false;
    qint64 m_passedEnd = -1; // a line passed over ends here and is not yet given
    Descriptor m_fd;
    qint64 m_size = 0;
    FileIdentity m_found;
    int m_error = 0;
};

} // namespace quorvane::log
