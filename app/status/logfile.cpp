/*
 * Appends every logged line, masked by redactLogLine(), to a file only the user can read, on a
 * writer thread of its own. The sink runs on the logging threads and only queues bytes under
 * m_mutex. run() moves them into m_pending, and writePending() writes them, rotating through
 * rotate() and reopening through open(). fail() sets the time of the next try and doubles the
 * pause. flush() and the destructor meet the thread through m_idle and m_wake, with m_busy and
 * m_quit telling whether a batch is being written and whether to stop.
 */
#include "logfile.h"

#include "logredaction.h"
#include "wllog.h"
#include "wllogfilter.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

// A file of ours that others may read gets the user's rights only; anything else (a device,
// a link's target outside) is left alone.
void makePrivate(int fd)
{
    struct stat st {};
    // 077 is the group and other bits: 0644 becomes 0600, while 0600 or a file that is not regular
    // is left as it is.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd, FileMode);
}

void makePrivate(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // lstat looks at the name itself. A symbolic link fails S_ISREG and is left alone, and a
    // missing .log.N fails lstat and is skipped.
    if (::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::chmod(name.constData(), FileMode);
}

} // namespace

QString LogFile::defaultFolder()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericStateLocation);
#else
    // An empty or relative XDG_STATE_HOME is not used; ~/.local/state is taken instead.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
#endif
    return base + QStringLiteral("/wavelorn-encoder");
}

LogFile::LogFile(const QString& folder)
    : m_folder(folder), m_path(folder + QStringLiteral("/wavelorn-encoder.log"))
{
    // When open() fails, no thread is started and no sink added. The destructor sees m_sink 0, and
    // flush() sees an unjoinable thread and returns at once.
    if (!open())
        return; // told; without a folder there is nothing to try again
    // The thread is started before the sink is added, so every queued line has a writer waiting
    // for it.
    m_thread = std::thread([this] { run(); });
    m_sink = wllog::addSink([this](const wllog::Line& line) {
        // The logger's lock is held: queue and go.
        QByteArray bytes = redactLogLine(line.formatted).toUtf8();
        bytes.append('\n');
        {
            std::lock_guard lock(m_mutex);
            // A full queue drops the new line and only counts it; run() later writes the count as
            // a line of its own.
            if (m_queue.size() >= maxQueued) {
                ++m_dropped;
                return;
            }
            m_queue.push_back(std::move(bytes));
        }
        // Notified after the lock is released, so the woken writer does not block on it at once.
        m_wake.notify_one();
    });
}

LogFile::~LogFile()
{
    if (m_sink) {
        // Repeats are flushed while the sink is still attached so they reach the file; removing it
        // next stops new lines before the thread is told to quit.
        wllog::flushRepeats(); // the repeats held back are told in the file too
        wllog::removeSink(m_sink);
    }
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock so the writer's wait predicate cannot miss it.
            m_quit = true;
        }
        m_wake.notify_one();
        // With a failed file run() stops at once; with a working one it first writes the queue and
        // m_pending to the end.
        m_thread.join();
    }
    closeFile();
}

void LogFile::flush()
{
    std::unique_lock lock(m_mutex);
    // m_idle is notified by run() after each batch and while the file is failed; the unjoinable
    // case covers a file that never opened.
    m_idle.wait(
        lock, [this] { return (m_queue.empty() && !m_busy) || m_failed || !m_thread.joinable(); });
}

void LogFile::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset even when already closed, so m_fd < 0 always means closed to writePending().
    m_fd = -1;
}

bool LogFile::open()
{
    const QByteArray folder = QFile::encodeName(m_folder);
    if (!QDir().mkpath(m_folder)) {
        fail(errno, "cannot make its folder");
        return false;
    }
    struct stat st {};
    // The folder is set to 0700 even when it already existed with other rights; if stat fails it
    // is left as it is.
    if (::stat(folder.constData(), &st) == 0 && (st.st_mode & 07777) != FolderMode)
        ::chmod(folder.constData(), FolderMode);
    const QByteArray path = QFile::encodeName(m_path);
    // FileMode only applies when the file is created, so an existing one is narrowed by
    // makePrivate() below. O_APPEND puts each write at the end.
    m_fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, FileMode);
    if (m_fd < 0) {
        fail(errno, "cannot open it");
        return false;
    }
    makePrivate(m_fd);
    // With keptFiles 3 this checks .log.1 and .log.2, the rotated files left by earlier runs.
    for (int i = 1; i < keptFiles; ++i)
        makePrivate(m_path + QLatin1Char('.') + QString::number(i));
    // Starting from the existing length makes rotation count what earlier runs wrote.
    m_size = ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : 0;
    return true;
}

void LogFile::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_failed) {
            m_idle.notify_all(); // flush() waits no more
            // While failed, waits only for m_retryAt or quit; new lines are not a reason to wake,
            // so they pile up in the queue.
            m_wake.wait_until(lock, m_retryAt, [this] { return m_quit; });
        } else {
            m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        }
        const bool retryDue = std::chrono::steady_clock::now() >= m_retryAt;
        if (m_quit && (m_failed || (m_queue.empty() && m_pending.empty())))
            break;
        // The sink still notifies while failed, so an early wake loops back to wait for the retry
        // time.
        if (m_failed && !retryDue)
            continue;
        // The count is taken and reset under the lock, so lines dropped while this batch is
        // written are told with the next one.
        const size_t dropped = std::exchange(m_dropped, 0);
        if (dropped)
            m_pending.push_back(
                QStringLiteral("(%1 log lines lost: the log file could not keep up)\n")
                    .arg(dropped)
                    .toUtf8());
        for (QByteArray& b : m_queue)
            m_pending.push_back(std::move(b));
        m_queue.clear();
        // m_busy keeps flush() waiting while the file is written without the lock; the sink can go
        // on queuing meanwhile.
        m_busy = true;
        lock.unlock();
        const bool wasFailed = m_failed;
        // Only a success after a failure resets the pause and tells, once, that the file is
        // written again.
        if (writePending() && wasFailed) {
            m_retryPause = firstRetryPause;
            m_failed = false;
            qCInfo(lcUi).noquote() << "Log file" << m_path << "written again";
        }
        lock.lock();
        m_busy = false;
        m_idle.notify_all();
    }
    m_idle.notify_all();
}

bool LogFile::writePending()
{
    // A file closed by a failed write or rotation is opened afresh here.
    if (m_fd < 0 && !open())
        return false;
    while (!m_pending.empty()) {
        const QByteArray& line = m_pending.front();
        // Rotation is checked only before a line's first byte, so a line is never split across two
        // files. An empty file is never rotated, so an overlong line still goes in. With m_size
        // 1048500 and a 100-byte line, 1048600 exceeds 1048576, so the file rotates first.
        if (m_pendingAt == 0 && m_size > 0 && m_size + line.size() > maxBytes && !rotate())
            return false;
        // Progress is kept in m_pendingAt, so after a short write or a failure the line resumes at
        // its first unwritten byte.
        while (m_pendingAt < line.size()) {
            const ssize_t n = ::write(m_fd, line.constData() + m_pendingAt,
                                      std::size_t(line.size() - m_pendingAt));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write of zero bytes is taken as a full disk.
                fail(n < 0 ? errno : ENOSPC, "cannot write it");
                closeFile(); // opened afresh at the next try
                return false;
            }
            m_pendingAt += n;
            m_size += n;
        }
        m_pending.pop_front();
        m_pendingAt = 0;
    }
    return true;
}

bool LogFile::rotate()
{
    closeFile();
    // Works from the oldest down: with keptFiles 3, .log.1 replaces .log.2, then .log replaces
    // .log.1. Each target is removed first, and a missing source is skipped.
    for (int i = keptFiles - 1; i >= 1; --i) {
        const QString older = m_path + QLatin1Char('.') + QString::number(i);
        const QString newer = i == 1 ? m_path : m_path + QLatin1Char('.') + QString::number(i - 1);
        QFile::remove(older);
        if (QFile::exists(newer) && ::rename(QFile::encodeName(newer).constData(),
                                             QFile::encodeName(older).constData()) != 0) {
            fail(errno, "cannot rotate it");
            return false;
        }
    }
    // open() creates an empty log, so m_size starts again from 0.
    return open();
}

void LogFile::fail(int error, const char* what)
{
    // The pause doubles at each failure up to longestRetryPause: tries come after 1, 2, 4, 8 and
    // 16 s, then every 30 s.
    m_retryAt = std::chrono::steady_clock::now() + m_retryPause;
    m_retryPause = std::min(m_retryPause * 2, longestRetryPause);
    // Told once until it works again; the warning waits in the queue with the other lines.
    if (m_failed.exchange(true))
        return;
    qCWarning(lcUi).noquote() << "Log file" << m_path << "stopped:" << what << "-"
                              << QString::fromLocal8Bit(std::strerror(error))
                              << "- tried again until it can be written";
}
