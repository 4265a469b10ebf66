#pragma once
// The cast: a source connection to a SHOUTcast v1 or Icecast 2 server, owned by a sender
// thread of its own, fed through a bounded queue and watched through the connection itself
// (what the server acknowledges, what the kernel says), never by extra requests. While the server
// takes everything, data goes out on the thread that hands it over; the sender thread wakes only
// for what has to wait and for the watch. Titles go their own way (casttitle.h).
#include "castaddress.h"
#include "castfailure.h"
#include "casttitle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

struct CastSettings {
    CastAddress address;
    std::string password;
    std::string contentType; // "audio/mpeg", "application/ogg"
    std::string name, url, genre, description;
    std::uint32_t bitrate = 0;
    bool isPublic = false;
};

class ShoutCast {
public:
    using DeathFn = std::function<void()>; // on the sender thread, once

    // Seconds in which nothing sent is acknowledged while data waits for the server: a hung
    // server process, a path that swallows everything. A server that reads slowly (a busy
    // machine, a slow line) still acknowledges, however narrow the window it offers.
    // A hung server's kernel still acknowledges until its receive buffer is full, which Linux
    // grows as it fills: about 380 KB, some 24 s of a 128 kbit/s stream, before the
    // acknowledgements stop.
    static constexpr int unackedSeconds = 4;
    // The kernel fails a connection whose data stays unacknowledged this long.
    static constexpr int userTimeoutMs = 8000;

    explicit ShoutCast(CastSettings settings);
    ~ShoutCast(); // stop()
    ShoutCast(const ShoutCast&) = delete;
    ShoutCast& operator=(const ShoutCast&) = delete;

    // Connects; returns once the server took (true) or refused (false) the source, or after
    // timeoutMs. onDeath is called when a connection that was taken dies later.
    // Only once per object. Data sent while it connects waits in the queue.
    bool open(DeathFn onDeath, int timeoutMs = 5000);
    // Queues encoded data (any thread) and sends what the connection takes at once, without
    // blocking. Past the queue's bound the oldest data goes.
    void send(const unsigned char* data, std::size_t bytes);
    // Hands the stream title (UTF-8) to the title sender; returns at once.
    void setTitle(const std::string& title);
    // Ends the connection and joins the sender thread, once; any thread, any number of times
    // (a later call returns once the first one has finished). After it no onDeath comes.
    void stop();

    bool isAlive() const { return m_alive.load(); }
    std::string error() const;
    // Why the connection was refused or ended (None while it lives or before it is taken).
    CastFailure failure() const { return m_failure.load(); }
    const CastSettings& settings() const { return m_settings; }
    std::size_t droppedBytes() const { return m_dropped.load(); }

private:
    void run(int timeoutMs);
    bool connect(int timeoutMs);
    // One round of sending, with m_shoutMutex held. False once the connection failed.
    bool pump();
    void setError(CastFailure kind, std::string text);
    // The kind of a failed login (rc from libshout), from the server's answer where one came.
    CastFailure loginFailure(int rc) const;

    CastSettings m_settings;
    DeathFn m_onDeath;
    std::thread m_thread;
    std::mutex m_stopMutex; // one stop() joins; the others wait for it
    mutable std::mutex m_mutex;
    std::condition_variable m_cv; // the sender thread and open() wait here
    std::deque<unsigned char> m_queue;
    bool m_quit = false;
    enum class Open { Pending, Taken, Refused } m_open = Open::Pending;
    std::atomic<bool> m_alive{false};
    std::atomic<std::size_t> m_dropped{0};
    std::string m_error; // under m_mutex
    std::atomic<CastFailure> m_failure{CastFailure::None};
    std::mutex m_titlesMutex; // never held while anything waits
    std::unique_ptr<TitleSender> m_titles;
    // The connection: made and closed by the sender thread; used under m_shoutMutex, which
    // a sending thread only tries (it never waits for the sender thread).
    std::mutex m_shoutMutex;
    // libshout's handle, freed (shout_free) by its holder; used as the handle itself.
    class ShoutHandle {
    public:
        ShoutHandle() = default;
        ~ShoutHandle() { reset(); }
        ShoutHandle(const ShoutHandle&) = delete;
        ShoutHandle& operator=(const ShoutHandle&) = delete;
        void reset(struct shout* s = nullptr);
        operator struct shout *() const { return m_p; }

    private:
        struct shout* m_p = nullptr;
    } m_shout;
    int m_fd = -1;           // libshout's socket, watched (never used for I/O)
    bool m_sendable = false; // connected and not failed
    std::atomic<bool> m_pumpFailed{false};
    std::chrono::steady_clock::time_point m_lastProgress{};
    std::atomic<long long> m_lastQueued{0}; // libshout's queue after the latest round
    std::uint64_t m_lastAcked = 0;
    // The server's latest answer to the login, peeked from libshout's socket before libshout
    // read it, with the socket and what it had received by then (sender thread only).
    std::string m_answer;
    std::set<ino_t> m_before; // the process's sockets before the login
    ino_t m_answerSocket = 0;
    std::uint64_t m_answerReceived = 0;
    std::vector<unsigned char> m_chunk;
};
