/*
 * Runs a loopback TCP proxy on a thread of its own that forwards each accepted connection to a
 * target port and, on request, delays, throttles, silences, refuses, resets or half-closes the
 * traffic. The public methods only set fields under the mutex or atomics and then write the
 * eventfd. Each round the run loop copies and clears those requests, builds a poll set of the wake
 * fd, the listener and two slots per link, and after poll reads into and writes from each link's
 * two Direction queues. Data goes from the client socket through the up queue to the server, and
 * back through the down queue; each piece leaves no earlier than its due time. Counters are
 * atomics so the test thread can read them while the loop runs.
 */
#include "faultproxy.h"

#include <QByteArray>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Closes fd and sets it to -1, so a second call on the same field does nothing. With reset,
// SO_LINGER on with a zero timeout makes the close abort the connection with a RST instead of a
// FIN.
void closeFd(int& fd, bool reset = false)
{
    if (fd < 0)
        return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    fd = -1;
}

// Bytes on their way one direction, each piece with the time it may go.
struct Direction {
    // One read's worth of bytes; sent counts how many of them partial sends have already passed
    // on, so the next write resumes at that offset.
    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes;
        std::size_t sent = 0;
    };
    std::deque<Piece> pieces;
    Clock::time_point nextFree{}; // a slow line's next byte may go then
    bool readEnded = false;       // the source side said FIN
    bool shutDown = false;        // we passed the FIN on
    // Bytes still queued, summed over the unsent tail of every piece; the read code and the poll
    // set compare it with the hold bound to stop reading when the queue is full.
    std::size_t pending() const
    {
        std::size_t n = 0;
        for (const auto& p : pieces)
            n += p.bytes.size() - p.sent;
        return n;
    }
};

// One proxied connection. A socket field of -1 means that side is closed or was never opened; a
// link accepted while no flowing mode is set has only a client socket and gets its server socket
// in a later round.
struct Link {
    int client = -1;
    int server = -1;
    bool connecting = false; // server connect in progress
    bool halfOpen = false;   // client side gone, server side kept silent
    Direction up;            // client -> server
    Direction down;          // server -> client
};

} // namespace

// What a slow line holds each way before it stops reading.
constexpr std::size_t slowLineHeld = 16 * 1024;
// A slow line's writes, about a packet each, so that the rate is smooth.
constexpr std::size_t slowLineWrite = 1460;
// Any other mode holds up to this before it stops reading.
constexpr std::size_t held = 1u << 20;

struct FaultProxy::Impl {
    // Atomic because setTargetPort writes it from the test thread while connectServer reads it on
    // the proxy thread; only server connections opened after a change use the new port.
    std::atomic<std::uint16_t> target{0};
    QByteArray host;
    // Listening port, 0 until the first bind fills it from getsockname, so a listener reopened
    // after Refuse binds the same port again.
    std::uint16_t port = 0;
    int listenFd = -1;
    // Eventfd that the public setters write to, so poll returns at once instead of waiting out its
    // timeout.
    int wakeFd = -1;
    std::thread thread;

    std::mutex mutex; // guards the requests below
    Mode mode = Mode::Pass;
    int delayMs = 0;
    bool cutRequested = false;
    bool halfOpenRequested = false;
    bool quit = false;

    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::atomic<std::uint64_t> up{0};
    std::atomic<std::uint64_t> down{0};

    std::list<Link> links; // proxy thread only
    // A fixed seed makes the SlowLine delays repeat from run to run.
    std::mt19937 random{20261213};

    // Binds a nonblocking loopback listener on port and closes it again on failure. SO_REUSEADDR
    // lets a reopen after Refuse rebind the same port while old connections on it are still in
    // TIME_WAIT.
    bool openListener()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0)
            return false;
        int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listenFd, 64) != 0) {
            closeFd(listenFd);
            return false;
        }
        socklen_t len = sizeof a;
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return true;
    }

    void wake()
    {
        const std::uint64_t one = 1;
        // Adds one to the eventfd counter; the result is ignored, since any nonzero counter
        // already makes the fd readable for poll.
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Opens a nonblocking server socket to host and target. An immediate connect returns true;
    // EINPROGRESS also returns true with connecting set, and the run loop finishes the connect
    // once the socket turns writable; any other error closes the socket and returns false.
    bool connectServer(Link& l)
    {
        l.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (l.server < 0)
            return false;
        int one = 1;
        ::setsockopt(l.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target.load());
        ::inet_pton(AF_INET, host.constData(), &a.sin_addr);
        if (::connect(l.server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return true;
        if (errno == EINPROGRESS) {
            l.connecting = true;
            return true;
        }
        closeFd(l.server);
        return false;
    }

    void closeLink(Link& l, bool reset)
    {
        closeFd(l.client, reset);
        closeFd(l.server, reset);
    }

    // Reads what fd has into dir, due after delay (slow: a random delay and only as much as a
    // slow line holds). False when the peer failed.
    bool readInto(int fd, Direction& dir, int delay, bool slow, std::atomic<std::uint64_t>& counter)
    {
        char buf[16384];
        const std::size_t bound = slow ? slowLineHeld : held;
        // Loops until the socket would block, reaches EOF or fills the bound, so one readable
        // event drains everything the kernel holds.
        for (;;) {
            // Example: on a slow line with 10000 bytes queued, room is 16384 - 10000 = 6384, so
            // recv asks for at most that; at 16384 queued it returns without reading, and poll
            // stops asking for POLLIN until writes drain the queue.
            const std::size_t room = bound > dir.pending() ? bound - dir.pending() : 0;
            if (room == 0)
                return true; // enough held; read more once it has gone
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, room), 0);
            if (n > 0) {
                Direction::Piece p;
                if (slow)
                    delay = std::uniform_int_distribution<int>(0, slowLineMaxDelayMs)(random);
                p.due = Clock::now() + std::chrono::milliseconds(delay);
                // A line keeps the order: a piece never overtakes the one before it.
                if (!dir.pieces.empty())
                    p.due = std::max(p.due, dir.pieces.back().due);
                p.bytes.assign(buf, buf + n);
                dir.pieces.push_back(std::move(p));
                // This counts bytes taken in, which may not yet have been delivered to the other
                // side.
                counter += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {
                // EOF is only recorded here; writeFrom forwards the FIN once the queue has
                // emptied.
                dir.readEnded = true;
                return true;
            }
            // Would-block and interrupts are normal ends of the drain; any other error, such as a
            // reset, makes the caller close the link with a reset.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }

    // Writes what is due of dir to fd (slow: at the line's rate). False when the peer failed.
    bool writeFrom(int fd, Direction& dir, bool slow)
    {
        const auto now = Clock::now();
        // Sends due pieces in order. Due times never decrease along the queue, so a front piece
        // that is not yet due means no later piece is due either.
        while (!dir.pieces.empty() && dir.pieces.front().due <= now) {
            // On a slow line a due piece still waits until nextFree.
            if (slow && dir.nextFree > now)
                return true;
            auto& p = dir.pieces.front();
            std::size_t want = p.bytes.size() - p.sent;
            if (slow)
                want = std::min(want, slowLineWrite);
            const ssize_t n = ::send(fd, p.bytes.data() + p.sent, want, MSG_NOSIGNAL);
            // A full socket buffer ends this round without failing; the unsent bytes stay in the
            // piece.
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            // Example: a 1460-byte write at slowLineBytesPerSecond of 50000 moves nextFree 1460 ×
            // 1000000 / 50000 = 29200 µs, about 29 ms, past now, or past the previous nextFree if
            // that is later.
            if (slow)
                dir.nextFree = std::max(dir.nextFree, now) +
                               std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 /
                                                         slowLineBytesPerSecond);
            p.sent += static_cast<std::size_t>(n);
            // A short send means the socket buffer is full, so the rest waits for a later round.
            if (p.sent < p.bytes.size())
                return true;
            dir.pieces.pop_front();
        }
        // Half-closes the outgoing side only after every queued byte has gone, so the peer sees
        // the FIN after the data; shutDown keeps it from being sent twice.
        if (dir.pieces.empty() && dir.readEnded && !dir.shutDown) {
            ::shutdown(fd, SHUT_WR);
            dir.shutDown = true;
        }
        return true;
    }

    void run()
    {
        for (;;) {
            Mode m;
            int delay;
            bool cut, half;
            {
                std::lock_guard lock(mutex);
                if (quit)
                    break;
                m = mode;
                // Only Delay mode applies a fixed delay; Pass uses 0 and SlowLine draws its own
                // per piece.
                delay = m == Mode::Delay ? delayMs : 0;
                // exchange consumes each request, so one cutAll or holdHalfOpen acts exactly once.
                cut = std::exchange(cutRequested, false);
                half = std::exchange(halfOpenRequested, false);
            }
            if (cut) {
                for (auto& l : links)
                    closeLink(l, true);
                links.clear();
            }
            if (half) {
                for (auto& l : links) {
                    // A plain close sends a FIN to the client. The server socket stays open, and
                    // halfOpen keeps the link out of forwarding from then on.
                    closeFd(l.client);
                    l.halfOpen = true;
                }
            }
            // Refuse closes the listening socket; any other mode has one.
            if (m == Mode::Refuse && listenFd >= 0)
                closeFd(listenFd);
            else if (m != Mode::Refuse && listenFd < 0)
                openListener();
            // Links accepted in a black hole reach the server once the path is clear.
            if (m == Mode::Pass || m == Mode::Delay || m == Mode::SlowLine) {
                // Connects only links with a live client, no server socket and no half-open state;
                // a failed connect resets the client, and the link, now with both fds at -1, is
                // removed below as done.
                for (auto& l : links)
                    if (l.server < 0 && l.client >= 0 && !l.halfOpen && !connectServer(l))
                        closeLink(l, true);
            }

            const bool flowing = m == Mode::Pass || m == Mode::Delay || m == Mode::SlowLine;
            const bool slow = m == Mode::SlowLine;
            // Links stop reading at this bound, so a full queue holds the sender back: 16 KiB on a
            // slow line, 1 MiB otherwise.
            const std::size_t bound = slow ? slowLineHeld : held;
            std::vector<pollfd> fds;
            fds.push_back({wakeFd, POLLIN, 0});
            if (listenFd >= 0)
                fds.push_back({listenFd, POLLIN, 0});
            // From here each link takes two slots, client then server, in list order; the service
            // loop below walks them with the same index.
            const std::size_t firstLink = fds.size();
            auto nextDue = Clock::time_point::max();
            for (auto& l : links) {
                short ce = 0, se = 0;
                // In a silent mode, or for a half-open link, both slots keep events 0, so poll
                // reports only errors and hangups for them.
                if (flowing && !l.halfOpen) {
                    if (l.client >= 0 && !l.up.readEnded && l.up.pending() < bound)
                        ce |= POLLIN;
                    // The server is not read while connecting; POLLOUT then signals that the
                    // connect has ended.
                    if (l.server >= 0 && !l.connecting && !l.down.readEnded &&
                        l.down.pending() < bound)
                        se |= POLLIN;
                    if (l.server >= 0 && l.connecting)
                        se |= POLLOUT;
                    const auto now = Clock::now();
                    // nextDue is the earliest moment any front piece may go, on a slow line no
                    // sooner than nextFree, so poll wakes in time to write it.
                    for (Direction* d : {&l.up, &l.down}) {
                        if (!d->pieces.empty())
                            nextDue = std::min(nextDue,
                                               std::max(d->pieces.front().due,
                                                        slow ? d->nextFree : Clock::time_point{}));
                    }
                    const auto ready = [&](const Direction& d) {
                        return !d.pieces.empty() && d.pieces.front().due <= now &&
                               (!slow || d.nextFree <= now);
                    };
                    // POLLOUT is asked for only when a piece is ready now; asking for it while
                    // nothing is due would make poll return at once on every writable socket.
                    if (ready(l.up))
                        se |= POLLOUT;
                    if (ready(l.down))
                        ce |= POLLOUT;
                }
                // A socket of -1 still gets its slot, which keeps the client and server pairing
                // intact; poll ignores negative fds.
                fds.push_back({l.client, ce, 0});
                fds.push_back({l.server, se, 0});
            }
            int timeout = 200;
            if (nextDue != Clock::time_point::max()) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - Clock::now())
                        .count();
                // Example: a piece due in 37.6 ms gives a truncated 37, plus 1, so poll returns
                // after the due time rather than just before it; a time already past gives 0, and
                // 200 ms is the cap.
                timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 200));
            }
            ::poll(fds.data(), fds.size(), timeout);

            // What changed while waiting applies to what the wait brought.
            {
                std::lock_guard lock(mutex);
                m = mode;
                delay = m == Mode::Delay ? delayMs : 0;
            }
            const bool slowNow = m == Mode::SlowLine;
            // Reads and writes run only if the mode was flowing both when the poll set was built
            // and now. A switch to a silent mode during the wait leaves this round's data alone; a
            // switch to flowing waits a round, because no reads were asked for.
            const bool flowingNow =
                flowing && (m == Mode::Pass || m == Mode::Delay || m == Mode::SlowLine);
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                // Drains the eventfd so its counter returns to zero and the next poll can block
                // again.
                [[maybe_unused]] auto n = ::read(wakeFd, &v, sizeof v);
            }
            // The fd check confirms that slot 1 is the listener and not the first link, which
            // takes slot 1 when no listener was polled.
            if (listenFd >= 0 && fds.size() > 1 && fds[1].fd == listenFd &&
                (fds[1].revents & POLLIN)) {
                for (;;) {
                    // Accepts until the backlog is empty.
                    const int c =
                        ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0)
                        break;
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    ++accepted;
                    Link l;
                    l.client = c;
                    // In a silent mode the client is accepted without a server connection, so it
                    // sees an established connection that says nothing until a flowing mode
                    // connects it.
                    if (flowingNow && !connectServer(l)) {
                        closeFd(l.client, true);
                        continue;
                    }
                    links.push_back(std::move(l));
                }
            }
            std::size_t i = firstLink;
            for (auto it = links.begin(); it != links.end(); i += 2) {
                // Links accepted above were appended after the poll set was built and have no
                // slots yet.
                if (i + 1 >= fds.size())
                    break; // accepted during this round
                Link& l = *it;
                const pollfd& cf = fds[i];
                const pollfd& sf = fds[i + 1];
                bool failed = false;
                // Ends a pending connect. SO_ERROR gives its result, and a nonzero result fails
                // the link.
                if (l.connecting && (sf.revents & (POLLOUT | POLLERR | POLLHUP))) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(l.server, SOL_SOCKET, SO_ERROR, &err, &len);
                    l.connecting = false;
                    failed = err != 0;
                }
                if (!failed && flowingNow && !l.halfOpen) {
                    // POLLHUP and POLLERR also go to readInto, whose recv then reports the EOF or
                    // the error.
                    if (cf.revents & (POLLIN | POLLHUP | POLLERR))
                        failed |= !readInto(l.client, l.up, delay, slowNow, up);
                    if (!l.connecting && (sf.revents & (POLLIN | POLLHUP | POLLERR)))
                        failed |= !readInto(l.server, l.down, delay, slowNow, down);
                    // Writes are tried every round, not only on POLLOUT, because bytes read just
                    // now may already be due, as in Pass mode.
                    if (!l.connecting && l.server >= 0)
                        failed |= !writeFrom(l.server, l.up, slowNow);
                    if (l.client >= 0)
                        failed |= !writeFrom(l.client, l.down, slowNow);
                } else if (!failed) {
                    // A silent path: a side that breaks is gone for itself only; the other
                    // hears nothing of it, as across a dead link.
                    if (l.client >= 0 && (cf.revents & (POLLERR | POLLHUP))) {
                        closeFd(l.client);
                        l.halfOpen = true;
                    }
                    if (l.server >= 0 && (sf.revents & (POLLERR | POLLHUP)))
                        closeFd(l.server);
                }
                // A link is finished once each direction has forwarded its FIN, or once both its
                // sockets are closed, as with a half-open link whose server side then broke.
                const bool done =
                    (l.up.shutDown && l.down.shutDown) || (l.client < 0 && l.server < 0);
                if (failed || done) {
                    // Failed links are reset; finished ones close normally.
                    closeLink(l, failed);
                    it = links.erase(it);
                } else {
                    ++it;
                }
            }
            // Published each round for openCount on the test thread.
            open = static_cast<int>(links.size());
        }
        // On quit, every remaining link is reset and the listener is closed.
        for (auto& l : links)
            closeLink(l, true);
        links.clear();
        open = 0;
        closeFd(listenFd);
    }
};

// Stores the target only; nothing is opened until start. The host becomes Latin-1 bytes because
// inet_pton reads a C string holding a numeric address.
FaultProxy::FaultProxy(std::uint16_t targetPort, QString targetHost) : d(std::make_unique<Impl>())
{
    d->target = targetPort;
    d->host = targetHost.toLatin1();
}

// Sets quit and wakes the loop so it leaves its poll, then joins it before closing the fds the
// thread used; if no thread was started, it only closes them.
FaultProxy::~FaultProxy()
{
    if (d->thread.joinable()) {
        {
            std::lock_guard lock(d->mutex);
            d->quit = true;
        }
        d->wake();
        d->thread.join();
    }
    closeFd(d->listenFd);
    closeFd(d->wakeFd);
}

// Does nothing if already running. The listener opens on the calling thread before the proxy
// thread starts, so port() is valid as soon as this returns true.
bool FaultProxy::start()
{
    if (d->thread.joinable())
        return true;
    d->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->wakeFd < 0 || !d->openListener())
        return false;
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// Zero until start has bound the listener.
std::uint16_t FaultProxy::port() const
{
    return d->port;
}

// Applies at the loop's next round, which the wake makes immediate; open links switch too.
void FaultProxy::setMode(Mode mode)
{
    {
        std::lock_guard lock(d->mutex);
        d->mode = mode;
    }
    d->wake();
}

FaultProxy::Mode FaultProxy::mode() const
{
    std::lock_guard lock(d->mutex);
    return d->mode;
}

// Negative values become 0. Only pieces read after the change get the new delay; queued pieces
// keep their due times.
void FaultProxy::setDelayMs(int ms)
{
    {
        std::lock_guard lock(d->mutex);
        d->delayMs = std::max(0, ms);
    }
    d->wake();
}

void FaultProxy::setTargetPort(std::uint16_t port)
{
    // No wake is needed: the value is read only at the next server connect.
    d->target = port;
}

// The resets happen on the proxy thread at its next round, so links may still be open when this
// returns.
void FaultProxy::cutAll()
{
    {
        std::lock_guard lock(d->mutex);
        d->cutRequested = true;
    }
    d->wake();
}

// Acts on the links open at the loop's next round; links accepted later are not affected.
void FaultProxy::holdHalfOpen()
{
    {
        std::lock_guard lock(d->mutex);
        d->halfOpenRequested = true;
    }
    d->wake();
}

int FaultProxy::acceptedCount() const
{
    return d->accepted.load();
}

int FaultProxy::openCount() const
{
    return d->open.load();
}

std::uint64_t FaultProxy::bytesUp() const
{
    return d->up.load();
}

std::uint64_t FaultProxy::bytesDown() const
{
    return d->down.load();
}
