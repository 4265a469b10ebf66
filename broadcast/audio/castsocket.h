#pragma once
// The kernel's view of a cast's TCP connection. libshout keeps its socket to itself; the
// watch needs to know whether the server still acknowledges what is sent, and a refused login
// what the server answered (libshout keeps only "login failed").
#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>

namespace castsocket {

// Inodes of this process's open sockets.
std::set<ino_t> openSockets();

// The one TCP socket opened since before (not one of the layer's own, netkit's) whose peer
// port is port; -1 when there is none or more than one. *inode, when given, is its inode.
int findNewSocket(const std::set<ino_t>& before, std::uint16_t port, ino_t* inode = nullptr);

// What the peer has sent that nobody has read yet (at most max bytes), left where it is.
std::string peek(int fd, std::size_t max);

struct Progress {
    std::uint64_t bytesAcked = 0;    // by the peer, over the connection's life
    std::uint32_t unacked = 0;       // bytes in our send queue, sent or not
    std::uint64_t bytesReceived = 0; // from the peer, over the connection's life
};
bool progress(int fd, Progress* out);

// Bounds the kernel's send buffer (which otherwise grows to megabytes on a fast link).
void limitSendBuffer(int fd, int bytes);

// The kernel's own watch over a source connection: data left unacknowledged for userTimeoutMs
// fails the connection (TCP_USER_TIMEOUT), and an idle one is probed by keepalive.
void watchConnection(int fd, int userTimeoutMs);

// Sends small writes at once (no waiting for the acknowledgement of the previous one).
void noDelay(int fd);

} // namespace castsocket
