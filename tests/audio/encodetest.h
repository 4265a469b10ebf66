#pragma once
// What the encoder and cast tests share: the engine's lame command, a capture that lasts as
// long as its encoder, the encoder's notices as the audio layer delivers them, and CPU hogs
// for a busy machine.
#include "bass.h"
#include "bassenc.h"

#include <QElapsedTimer>
#include <QProcess>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace audiotest {

inline const char* const lameCommand = "lame -r -s 44100 -b 128 -";

// A recording callback that keeps the capture going while its encoder is active.
inline BOOL whileEncoding(HRECORD handle, const void*, DWORD, void*)
{
    return BASS_Encode_IsActive(handle) != 0 ? BASS_TRUE : BASS_FALSE;
}

// The notices an encoder got (notifyProc with this as its user value).
struct Notices {
    std::mutex mutex;
    std::vector<DWORD> statuses;
    QElapsedTimer sinceStart;              // started by the test
    std::atomic<qint64> firstAtMs{-1};     // sinceStart at the first notice
    std::atomic<bool> offMainThread{true}; // no notice came on the test's thread
    std::thread::id main = std::this_thread::get_id();
    std::vector<DWORD> get()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

inline void notifyProc(HENCODE, DWORD status, void* user)
{
    auto* n = static_cast<Notices*>(user);
    if (std::this_thread::get_id() == n->main)
        n->offMainThread = false;
    std::lock_guard lock(n->mutex);
    if (n->statuses.empty() && n->sinceStart.isValid())
        n->firstAtMs = n->sinceStart.elapsed();
    n->statuses.push_back(status);
}

// Processes that spin on the CPU while this lives, as a build beside the program would.
struct CpuHogs {
    std::vector<std::unique_ptr<QProcess>> hogs;
    explicit CpuHogs(int n = 2)
    {
        for (int i = 0; i < n; ++i) {
            auto p = std::make_unique<QProcess>();
            p->start(QStringLiteral("sh"),
                     {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            p->waitForStarted();
            hogs.push_back(std::move(p));
        }
    }
    ~CpuHogs()
    {
        for (auto& p : hogs) {
            p->kill();
            p->waitForFinished();
        }
    }
};

} // namespace audiotest
