/*
 * Finds and inspects a TCP socket that another library opened inside this process, by walking
 * /proc/self/fd. The intended order is openSockets before the connection is made and findNewSocket
 * after it. The single new socket found that way is then peeked, measured, or tuned through kernel
 * socket options.
 */
#include "castsocket.h"
#include "netkit.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace castsocket {

namespace {

template <typename Fn> void forEachSocket(Fn fn)
{
    // The fd numbers are collected first and the directory is closed before any fstat, so the
    // directory's own descriptor is no longer open while sockets are examined.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    const int self = ::dirfd(d);
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
        // Only the first character is tested: "." and ".." are skipped, and every other entry is a
        // number.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != self)
            fds.push_back(fd);
    }
    ::closedir(d);
    for (int fd : fds) {
        struct stat st {};
        // Only sockets reach fn, each with its inode, which stays the same for as long as the
        // socket lives.
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            fn(fd, st.st_ino);
    }
}

int peerPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // An unconnected socket, or one that is not IPv4 or IPv6 such as a Unix socket, gives -1 and
    // so never matches a port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return -1;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    return -1;
}

} // namespace

std::set<ino_t> openSockets()
{
    std::set<ino_t> out;
    forEachSocket([&](int, ino_t ino) { out.insert(ino); });
    return out;
}

int findNewSocket(const std::set<ino_t>& before, std::uint16_t port, ino_t* inode)
{
    // Netkit's own-sockets mutex is held for the whole scan.
    std::lock_guard lock(netkit::ownSocketsMutex());
    int found = -1, count = 0;
    forEachSocket([&](int fd, ino_t ino) {
        if (before.count(ino) || netkit::isOwnSocket(ino))
            return;
        if (peerPort(fd) != port)
            return;
        found = fd;
        if (inode)
            *inode = ino;
        ++count;
    });
    // Uniqueness is required. Two new sockets to the same port, for example two connections to
    // 8000, are ambiguous and give -1; *inode may already have been written by then.
    return count == 1 ? found : -1;
}

std::string peek(int fd, std::size_t max)
{
    std::string out(max, '\0');
    // MSG_PEEK leaves the bytes for their real reader. MSG_DONTWAIT makes an empty receive queue,
    // or an error, return an empty string instead of blocking.
    const ssize_t n = ::recv(fd, out.data(), max, MSG_PEEK | MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// *out is written only when both kernel queries succeed. On failure it is left as it was.
bool progress(int fd, Progress* out)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return false;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return false;
    out->bytesAcked = info.tcpi_bytes_acked;
    out->bytesReceived = info.tcpi_bytes_received;
    // SIOCOUTQ counts bytes both sent-but-unacknowledged and not yet sent. A negative value is
    // clamped to 0.
    out->unacked = queued > 0 ? static_cast<std::uint32_t>(queued) : 0;
    return true;
}

void limitSendBuffer(int fd, int bytes)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void watchConnection(int fd, int userTimeoutMs)
{
    // Keepalive starts after 2 s of idle time and probes every 1 s, up to 3 times, so an idle dead
    // peer is found after about 2 + 3 × 1 = 5 s.
    const int on = 1, idle = 2, interval = 1, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void noDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace castsocket
