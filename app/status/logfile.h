#pragma once
// The program's log in a file an owner can send to support: every line (masked by
// redactLogLine()) appended to <XDG state folder>/wavelorn-encoder/wavelorn-encoder.log,
// rotated at 1 MB into .log.1 and .log.2 (three files in all). The files are the user's only
// (0600, in a 0700 folder), those of an older run too.
//
// The logger only queues a line; a writer thread of its own writes it. A failing write (a
// full disk) is told once; the lines wait in the queue (up to maxQueued, then the newest are
// counted and dropped) and the file is tried again after a pause that grows to
// longestRetryPause; when writing works again the file goes on where it stopped, with a line
// telling how many lines were lost meanwhile.
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class LogFile {
public:
    static constexpr qint64 maxBytes = 1024 * 1024;
    static constexpr int keptFiles = 3;
    static constexpr size_t maxQueued = 20000; // beyond, lines are counted and dropped
    static constexpr std::chrono::milliseconds firstRetryPause{1000};
    static constexpr std::chrono::milliseconds longestRetryPause{30000};

    // ~/.local/state/wavelorn-encoder, or $XDG_STATE_HOME/wavelorn-encoder.
    static QString defaultFolder();

    explicit LogFile(const QString& folder = defaultFolder());
    ~LogFile(); // writes what is queued (as far as it can), then closes
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    QString path() const { return m_path; }
    // False while the file cannot be written (it is being tried again), or when it could not
    // be made at all.
    bool isWriting() const { return !m_failed; }
    // Waits until every line queued so far is written, or the file fails (the tests; the end
    // of the run).
    void flush();

private:
    void run();
    bool open();
    bool rotate();
    // Writes m_pending; false (after fail()) when the file refuses.
    bool writePending();
    void fail(int error, const char* what);
    void closeFile();

    QString m_folder, m_path;
    int m_sink = 0;
    std::atomic<bool> m_failed{false};

    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<QByteArray> m_queue;
    size_t m_dropped = 0;
    bool m_busy = false;
    bool m_quit = false;

    // The writer thread's own.
    int m_fd = -1;
    qint64 m_size = 0;
    std::deque<QByteArray> m_pending; // lines taken from the queue, not written yet
    qint64 m_pendingAt = 0;           // bytes of the first one already written
    std::chrono::milliseconds m_retryPause = firstRetryPause;
    std::chrono::steady_clock::time_point m_retryAt{};
    std::thread m_thread;
};
