#include "encoderprocess.h"
#include "netkit.h"
#include "wllog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// About 3.7 s of 44.1 kHz stereo PCM: a capture hands on what a late sound server kept all
// at once, and the pipe takes 64 KiB of it.
constexpr std::size_t maxPending = 640 * 1024;
constexpr const char* stdbufPreload = "/usr/libexec/coreutils/libstdbuf.so";

thread_local const void* t_reader = nullptr; // the EncoderProcess whose reader runs here

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The encoder's environment: ours, with its standard output unbuffered when coreutils'
// stdbuf helper is there (an encoder that buffers 4 KiB of MP3 holds back a quarter second).
std::vector<std::string> childEnvironment()
{
    std::vector<std::string> env;
    std::string preload;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0)
            preload = *e + 11;
        else if (std::strncmp(*e, "_STDBUF_O=", 10) != 0)
            env.emplace_back(*e);
    }
    if (::access(stdbufPreload, R_OK) == 0) {
        preload = preload.empty() ? std::string(stdbufPreload)
                                  : std::string(stdbufPreload) + ":" + preload;
        env.emplace_back("_STDBUF_O=0");
    }
    if (!preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    return env;
}

// Passes an MPEG audio stream on as it comes and tells when it is something else. Each
// frame's header is checked before any byte of the frame goes on; the rest of a frame goes on
// at once (an encoder writes its frames in pieces that end anywhere: holding each back until
// it is whole would cost a frame of latency).
class Mp3Frames {
public:
    // Hands on what belongs to frames (or tags) whose header is good; false at the first
    // thing that is no frame.
    template <typename Out> bool feed(const unsigned char* data, std::size_t bytes, Out out)
    {
        while (bytes > 0) {
            if (m_left > 0) {
                const std::size_t n = std::min(m_left, bytes);
                out(data, n);
                m_left -= n;
                m_offset += n;
                data += n;
                bytes -= n;
                continue;
            }
            // A header: gathered whole first (it is a few bytes).
            const std::size_t want = headerBytes - m_head.size();
            const std::size_t n = std::min(want, bytes);
            m_head.insert(m_head.end(), data, data + n);
            data += n;
            bytes -= n;
            if (m_head.size() < headerBytes)
                break;
            const std::size_t len = unitLength(m_head.data());
            if (len == 0) {
                m_badAt = m_offset;
                return false;
            }
            out(m_head.data(), m_head.size());
            m_offset += m_head.size();
            m_left = len - m_head.size();
            m_head.clear();
        }
        return true;
    }
    std::size_t badAt() const { return m_badAt; }
    std::string badBytes() const
    {
        std::string hex;
        char b[4];
        for (std::size_t i = 0; i < std::min<std::size_t>(m_head.size(), 4); ++i) {
            std::snprintf(b, sizeof b, "%02x ", m_head[i]);
            hex += b;
        }
        if (!hex.empty())
            hex.pop_back();
        return hex;
    }

private:
    // Enough for an ID3v2 header (a frame's is 4; the shortest frame is longer than this).
    static constexpr std::size_t headerBytes = 10;

    // The length of the frame or tag that starts at p, 0 when none does.
    std::size_t unitLength(const unsigned char* p) const
    {
        if (m_offset == 0 && p[0] == 'I' && p[1] == 'D' && p[2] == '3') {
            const std::size_t size = (std::size_t(p[6] & 0x7f) << 21) |
                                     (std::size_t(p[7] & 0x7f) << 14) |
                                     (std::size_t(p[8] & 0x7f) << 7) | std::size_t(p[9] & 0x7f);
            return 10 + size + ((p[5] & 0x10) ? 10 : 0);
        }
        if (p[0] == 'T' && p[1] == 'A' && p[2] == 'G')
            return 128; // an ID3v1 tag, at the end
        if (p[0] != 0xff || (p[1] & 0xe0) != 0xe0)
            return 0;
        const int version = (p[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = (p[1] >> 1) & 3;   // 1 Layer III
        const int bitrate = p[2] >> 4;
        const int rate = (p[2] >> 2) & 3;
        if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3 ||
            (p[3] & 3) == 2)
            return 0;
        static constexpr int kbps1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                        112, 128, 160, 192, 224, 256, 320};
        static constexpr int kbps2[] = {0,  8,  16, 24,  32,  40,  48, 56,
                                        64, 80, 96, 112, 128, 144, 160};
        static constexpr int hz[] = {44100, 48000, 32000};
        const int sampleRate = hz[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        const int k = version == 3 ? kbps1[bitrate] : kbps2[bitrate];
        const int padding = (p[2] >> 1) & 1;
        const int length = (version == 3 ? 144000 : 72000) * k / sampleRate + padding;
        return static_cast<std::size_t>(length);
    }

    std::vector<unsigned char> m_head; // the header being gathered
    std::size_t m_left = 0;            // bytes of the current frame still to come
    std::size_t m_offset = 0;          // of the next byte in the stream
    std::size_t m_badAt = 0;
};

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

} // namespace

EncoderProcess::~EncoderProcess()
{
    stop();
}

std::string EncoderProcess::error() const
{
    std::lock_guard lock(m_errorMutex);
    return m_error;
}

std::vector<std::string> EncoderProcess::splitCommandLine(const std::string& cmdline)
{
    std::vector<std::string> out;
    std::string cur;
    bool inWord = false, quoted = false;
    for (char c : cmdline) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                out.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(cur);
    return out;
}

bool EncoderProcess::spawn(std::string* why)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (devnull >= 0)
        posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    // Not every library marks its descriptors close-on-exec (a cast's socket held open by an
    // encoder would outlive the cast): the encoder gets its three and nothing else.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(m_args.size() + 1);
    for (const std::string& a : m_args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (devnull >= 0)
        ::close(devnull);
    if (rc != 0) {
        *why = m_args[0] + ": " + std::strerror(rc);
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    closeFd(m_pidfd);
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    closeFd(m_out);
    m_out = out[0];
    m_inSinceOutput.store(0);
    m_owedSinceMs.store(0);
    m_pid.store(pid);
    std::lock_guard lock(m_writeMutex);
    closeFd(m_in);
    m_in = in[1];
    if (m_stopping.load())
        closeFd(m_in);      // a stop came while it started: it gets no input and ends
    m_pending = m_preamble; // a new process starts on a whole block, after its preamble
    if (!m_pending.empty()) {
        const ssize_t n = ::write(m_in, m_pending.data(), m_pending.size());
        if (n > 0)
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    }
    return true;
}

bool EncoderProcess::start(const std::string& cmdline, OutputFn onOutput, ExitFn onExit,
                           std::vector<unsigned char> preamble, bool mp3)
{
    std::lock_guard stopLock(m_stopMutex);
    if (m_reader.joinable())
        return false;
    netkit::ignoreBrokenPipes();
    m_args = splitCommandLine(cmdline);
    if (m_args.empty()) {
        std::lock_guard lock(m_errorMutex);
        m_error = "empty command line";
        return false;
    }
    m_preamble = std::move(preamble);
    m_mp3 = mp3;
    std::string why;
    if (!spawn(&why)) {
        std::lock_guard lock(m_errorMutex);
        m_error = why;
        return false;
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_onOutput = std::move(onOutput);
    m_onExit = std::move(onExit);
    m_running.store(true);
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void EncoderProcess::write(const void* data, std::size_t bytes)
{
    std::lock_guard lock(m_writeMutex);
    if (m_in < 0 || !m_running.load())
        return;
    if (m_inSinceOutput.fetch_add(bytes) + bytes >= hungAfterInput) {
        long long none = 0;
        if (m_owedSinceMs.compare_exchange_strong(none, nowMs()) && m_wake >= 0) {
            // The reader's watch starts.
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t ignored = ::write(m_wake, &one, sizeof one);
        }
    }
    const auto* p = static_cast<const unsigned char*>(data);
    if (!m_pending.empty()) {
        if (m_pending.size() + bytes > maxPending) {
            m_dropped += bytes;
            bytes = 0;
        } else {
            m_pending.insert(m_pending.end(), p, p + bytes);
            bytes = 0;
        }
        const ssize_t n = ::write(m_in, m_pending.data(), m_pending.size());
        if (n > 0)
            m_pending.erase(m_pending.begin(), m_pending.begin() + n);
        return;
    }
    const ssize_t n = ::write(m_in, p, bytes);
    const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (done < bytes) {
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return; // the encoder is gone; the reader sees it and restarts it
        m_pending.assign(p + done, p + bytes);
    }
}

void EncoderProcess::blame(Fault fault, const std::string& what)
{
    const pid_t pid = m_pid.load();
    qCWarning(lcAudio).noquote() << QStringLiteral("encoder %1 (pid %2) at fault: %3; killed")
                                        .arg(QString::fromStdString(m_args[0]))
                                        .arg(pid)
                                        .arg(QString::fromStdString(what));
    ++m_faults;
    m_lastFault.store(fault);
    ::kill(pid, SIGKILL);
}

bool EncoderProcess::serveChild(std::string* why, bool* faulty, bool* answered)
{
    unsigned char buf[8192];
    bool outputOpen = true;
    long long outputClosedAt = 0;
    Mp3Frames frames;
    std::string fault; // why it was killed, when it was
    const auto handOn = [this, answered](const unsigned char* data, std::size_t bytes) {
        *answered = true;
        if (m_onOutput && !m_stopping.load())
            m_onOutput(data, bytes);
    };
    const auto take = [&](const unsigned char* data, std::size_t bytes) {
        if (!fault.empty())
            return;
        m_inSinceOutput.store(0);
        m_owedSinceMs.store(0);
        if (!m_mp3) {
            handOn(data, bytes);
        } else if (!frames.feed(data, bytes, handOn)) {
            fault = "its output is not MP3 (at byte " + std::to_string(frames.badAt()) + ": " +
                    frames.badBytes() + ")";
            blame(Fault::NotMp3, fault);
        }
    };
    for (;;) {
        pollfd fds[3] = {
            {outputOpen ? m_out : -1, POLLIN, 0}, {m_wake, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        // Without a stop under way, an output closed by a live process or PCM waiting for its
        // answer, nothing but the descriptors can wake us.
        int timeout = m_stopping.load() || !outputOpen || m_pidfd < 0 ? 50 : -1;
        const long long owedSince = m_owedSinceMs.load();
        if (owedSince != 0 && fault.empty()) {
            const long long left = owedSince + silentMs - nowMs();
            if (left <= 0) {
                fault = "it wrote nothing for " + std::to_string(nowMs() - owedSince) +
                        " ms while given " + std::to_string(m_inSinceOutput.load() / 1024) +
                        " KiB of PCM";
                blame(Fault::NoOutput, fault);
                timeout = 50;
            } else {
                timeout = timeout < 0 ? static_cast<int>(left) : std::min<int>(timeout, left);
            }
        }
        const int r = ::poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t ignored = ::read(m_wake, &v, sizeof v);
        }
        if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            for (;;) {
                const ssize_t n = ::read(m_out, buf, sizeof buf);
                if (n > 0) {
                    take(buf, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    outputOpen = false;
                    outputClosedAt = nowMs();
                }
                break;
            }
        }
        const bool exited = m_pidfd >= 0 ? (fds[2].revents & POLLIN) != 0 : !outputOpen;
        if (exited)
            break;
        // An encoder that closed its output but lives on is of no use: it goes.
        if (!outputOpen && nowMs() - outputClosedAt > 500)
            ::kill(m_pid.load(), SIGKILL);
        const long long killAt = m_killAtMs.load();
        if (killAt != 0 && nowMs() >= killAt) {
            ::kill(m_pid.load(), SIGKILL);
            m_killAtMs.store(0);
        }
    }
    // What the process wrote before it ended still goes on.
    for (;;) {
        const ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0)
            break;
        take(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    const pid_t pid = m_pid.load();
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    *faulty = !fault.empty();
    *why = *faulty ? "killed at fault: " + fault : got == pid ? describe(status) : "ended";
    return !m_stopping.load();
}

void EncoderProcess::readLoop()
{
    t_reader = this;
    long long restartedAt = 0; // 0: never restarted
    for (;;) {
        std::string why;
        bool faulty = false, answered = false;
        if (!serveChild(&why, &faulty, &answered))
            break; // a stop ended it
        const long long now = nowMs();
        const int pid = m_pid.load();
        // A new process that fails before it gave any good output, or dies at once, fails
        // for good: its command line is at fault, not the moment.
        if (restartedAt != 0 && (now - restartedAt < quickDeathMs || (faulty && !answered))) {
            qCWarning(lcAudio).noquote()
                << QStringLiteral("encoder %1 (pid %2) %3 again %4 ms after its restart: given up")
                       .arg(QString::fromStdString(m_args[0]))
                       .arg(pid)
                       .arg(QString::fromStdString(why))
                       .arg(now - restartedAt);
            {
                std::lock_guard lock(m_errorMutex);
                m_error = m_args[0] + " " + why;
            }
            break;
        }
        if (!faulty) // a fault was logged as such
            qCWarning(lcAudio).noquote() << QStringLiteral("encoder %1 (pid %2) %3")
                                                .arg(QString::fromStdString(m_args[0]))
                                                .arg(pid)
                                                .arg(QString::fromStdString(why));
        std::string failure;
        if (m_stopping.load() || !spawn(&failure)) {
            if (!failure.empty()) {
                qCWarning(lcAudio).noquote()
                    << "encoder not restarted:" << QString::fromStdString(failure);
                std::lock_guard lock(m_errorMutex);
                m_error = failure;
            }
            break;
        }
        restartedAt = nowMs();
        ++m_restarts;
        qCInfo(lcAudio).noquote() << QStringLiteral("encoder %1 restarted (pid %2)")
                                         .arg(QString::fromStdString(m_args[0]))
                                         .arg(m_pid.load());
    }
    {
        std::lock_guard lock(m_writeMutex);
        closeFd(m_in);
        m_pending.clear();
    }
    const bool stopped = m_stopping.load();
    m_running.store(false);
    if (!stopped && m_onExit)
        m_onExit(error());
}

void EncoderProcess::stop(int graceMs)
{
    m_stopping.store(true);
    {
        std::lock_guard lock(m_writeMutex);
        closeFd(m_in); // end of input: the encoder flushes and ends
        m_pending.clear();
    }
    if (m_killAtMs.load() == 0)
        m_killAtMs.store(nowMs() + graceMs);
    if (t_reader == this)
        return; // asked from the reader itself: it ends by itself
    std::lock_guard stopLock(m_stopMutex);
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(m_wake, &one, sizeof one);
    }
    if (m_reader.joinable())
        m_reader.join();
    closeFd(m_out);
    closeFd(m_wake);
    closeFd(m_pidfd);
    m_pid.store(-1);
    m_running.store(false);
}
