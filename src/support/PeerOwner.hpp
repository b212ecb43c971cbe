#pragma once
// Who is at the other end of a TCP connection made on this machine: the user that owns the
// connecting socket, found by its address pair in the kernel's socket table.
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace mivora::support {

class PeerOwner {
  public:
    /// Where the kernel shows its TCP sockets.
    enum class Table {
        SockDiag,  // the sock_diag netlink interface: one socket asked for by its address pair
        ProcNet,   // the text tables /proc/net/tcp and /proc/net/tcp6
    };

    /// The user owning the socket whose own address is `peer` and whose remote address is
    /// `local` (the other end of a connection seen from `local`), as `table` shows it; nothing
    /// when the table holds no such socket or cannot be read.
    [[nodiscard]] static std::optional<uid_t> lookup(Table table,
                                                     const boost::asio::ip::tcp::endpoint& local,
                                                     const boost::asio::ip::tcp::endpoint& peer);
    /// Through sock_diag, else through the /proc tables (a kernel without sock_diag for TCP).
    [[nodiscard]] static std::optional<uid_t> of(const boost::asio::ip::tcp::endpoint& local,
                                                 const boost::asio::ip::tcp::endpoint& peer);
};

}  // namespace mivora::support
