#pragma once
// Looks at this process's own TCP sockets, to check options the code under test set on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace linktest {

/// The connected TCP sockets of this process whose local port (or, with byPeer, whose peer
/// port) is port.
inline std::vector<int> socketsOnPort(std::uint16_t port, bool byPeer) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM)
            continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        const auto& address = byPeer ? peer : local;
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
        const auto p = address.ss_family == AF_INET
                           ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                           : reinterpret_cast<const sockaddr_in6&>(address).sin6_port;
        if (ntohs(p) == port) found.push_back(fd);
    }
    return found;
}

/// TCP_NODELAY of each of those sockets.
inline std::vector<bool> noDelayOfSockets(std::uint16_t port, bool byPeer) {
    std::vector<bool> found;
    for (const int fd : socketsOnPort(port, byPeer)) {
        int on = 0;
        socklen_t onSize = sizeof on;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onSize);
        found.push_back(on != 0);
    }
    return found;
}

/// Gives this process's sockets to port a small send buffer, so that the socket takes a larger
/// write in parts; the number of sockets changed.
inline std::size_t shrinkSendBuffers(std::uint16_t port, int bytes) {
    std::size_t n = 0;
    for (const int fd : socketsOnPort(port, true))
        n += setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    return n;
}

}  // namespace linktest
