#include "support/PeerOwner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace mivora::support {

namespace {
using tcp = boost::asio::ip::tcp;

/// One descriptor, closed when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// The address as the kernel tables hold it: four 32-bit words in network order.
std::array<std::uint32_t, 4> words(const boost::asio::ip::address& address) {
    std::array<std::uint32_t, 4> w{};
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(w.data(), bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(w.data(), bytes.data(), bytes.size());
    }
    return w;
}

/// The address in the form of `family`: an IPv4 address shows mapped in the IPv6 tables.
std::array<std::uint32_t, 4> wordsAs(const boost::asio::ip::address& address, int family) {
    if (family == AF_INET6 && address.is_v4())
        return words(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()));
    return words(address);
}

bool sameSocket(const inet_diag_msg& found, const tcp::endpoint& self,
                const tcp::endpoint& remote) {
    const int family = found.idiag_family;
    const std::size_t size = family == AF_INET ? 4 : 16;
    const auto s = wordsAs(self.address(), family), r = wordsAs(remote.address(), family);
    return ntohs(found.id.idiag_sport) == self.port() &&
           ntohs(found.id.idiag_dport) == remote.port() &&
           std::memcmp(found.id.idiag_src, s.data(), size) == 0 &&
           std::memcmp(found.id.idiag_dst, r.data(), size) == 0;
}

std::optional<uid_t> fromSockDiag(const tcp::endpoint& local, const tcp::endpoint& peer) {
    if (local.address().is_v4() != peer.address().is_v4()) return std::nullopt;
    const Descriptor nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return std::nullopt;
    // The kernel answers while the request is being sent; the bound only guards a kernel that
    // would not.
    const timeval bound{0, 200000};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    // One socket asked for by its address pair (no dump of the table): the one whose own end is
    // the peer's.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0U;
    ask.request.id.idiag_sport = htons(peer.port());
    ask.request.id.idiag_dport = htons(local.port());
    const auto src = words(peer.address()), dst = words(local.address());
    std::memcpy(ask.request.id.idiag_src, src.data(), sizeof ask.request.id.idiag_src);
    std::memcpy(ask.request.id.idiag_dst, dst.data(), sizeof ask.request.id.idiag_dst);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, 4096> answer{};
    const ssize_t got = ::recv(nl.fd, answer.data(), answer.size(), 0);
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;  // an error: no such socket, or no TCP table here
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The exact lookup falls back to a listener on the address: only the connection counts.
        if (found->idiag_state == TCP_LISTEN || !sameSocket(*found, peer, local))
            return std::nullopt;
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

/// "0100007F:1F90" as the text tables write an address and a port (each word as the machine
/// holds it, the port in hexadecimal).
std::string tableText(const std::array<std::uint32_t, 4>& w, std::size_t n, unsigned short port) {
    std::string text;
    char part[16];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, "%08X", w[i]);
        text += part;
    }
    std::snprintf(part, sizeof part, ":%04X", port);
    return text + part;
}

std::optional<uid_t> fromTextTable(const char* file, const std::string& self,
                                   const std::string& remote) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits;
        long long uid = -1;
        fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid;
        // A listener or a closed connection's remains own nothing that still talks.
        if (!fields || own != self || other != remote || state == "0A" || state == "06") continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> fromProcNet(const tcp::endpoint& local, const tcp::endpoint& peer) {
    if (local.address().is_v4() != peer.address().is_v4()) return std::nullopt;
    const auto self = words(peer.address()), remote = words(local.address());
    if (peer.address().is_v6())
        return fromTextTable("/proc/net/tcp6", tableText(self, 4, peer.port()),
                             tableText(remote, 4, local.port()));
    if (auto owner = fromTextTable("/proc/net/tcp", tableText(self, 1, peer.port()),
                                   tableText(remote, 1, local.port())))
        return owner;
    // An IPv6 socket connected to an IPv4 address shows in the IPv6 table, the address mapped.
    return fromTextTable("/proc/net/tcp6",
                         tableText(wordsAs(peer.address(), AF_INET6), 4, peer.port()),
                         tableText(wordsAs(local.address(), AF_INET6), 4, local.port()));
}
}  // namespace

std::optional<uid_t> PeerOwner::lookup(Table table, const tcp::endpoint& local,
                                       const tcp::endpoint& peer) {
    return table == Table::SockDiag ? fromSockDiag(local, peer) : fromProcNet(local, peer);
}

std::optional<uid_t> PeerOwner::of(const tcp::endpoint& local, const tcp::endpoint& peer) {
    if (auto owner = lookup(Table::SockDiag, local, peer)) return owner;
    return lookup(Table::ProcNet, local, peer);
}

}  // namespace mivora::support
