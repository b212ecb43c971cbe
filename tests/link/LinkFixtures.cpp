/*
 * Gives the link tests recorded callbacks, throwaway certificates and a real proxy process.
 * RecordingHandler changes its fields through its Waiter, so a test waiting on them wakes at each
 * change. TestCa and Tinyproxy keep their files in a TempDir member, which goes after the owner's
 * destructor body has run: the proxy has ended before its folder is removed. The openssl and
 * tinyproxy programs must be on the PATH, else the constructors throw.
 */
#include "link/LinkFixtures.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/EventWaiter.hpp"

namespace linktest {

// The shared pointer keeps the session alive for the test; a later connection replaces it.
void RecordingHandler::afterConnected(const std::shared_ptr<link::StompSession>& s,
                                      const link::StompFrame&) {
    w.update([&] { session = s; });
}
void RecordingHandler::handleFrame(const std::shared_ptr<link::StompSession>& s,
                                   link::StompFrame frame) {
    // Comes before the recording, so a test that wakes on the new frame knows that the session has
    // already been told.
    s->frameTaken();
    w.update([&] { frames.push_back(std::move(frame)); });
}
void RecordingHandler::handleTransportError(const std::shared_ptr<link::StompSession>&,
                                            const link::TransportFailure& f) {
    // Keeps a copy of the text, as the failure itself is only lent for the call.
    w.update([&] { losses.emplace_back(f.what()); });
}

TempDir::TempDir() {
    std::random_device rd;
    // The process id and a random number keep test programs that run side by side out of each
    // other's folders.
    path = std::filesystem::temp_directory_path() /
           ("linktest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
}
TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw; what cannot be
    // removed is left behind.
    std::filesystem::remove_all(path, ec);
}

namespace {
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}
}  // namespace

// The order counts: the CA comes first because its key signs the server's request, and the
// extension file must exist before the signing. The stranger's certificate depends on none of
// them.
TestCa::TestCa() {
    const std::string d = dir.path.string();
    caFile = d + "/ca.pem";
    certFile = d + "/server.pem";
    keyFile = d + "/server.key";
    strangerCertFile = d + "/stranger.pem";
    strangerKeyFile = d + "/stranger.key";
    const std::string q = " 2>/dev/null";
    // -nodes leaves the key without a passphrase, so openssl has nothing to ask for and the test
    // does not hang at a prompt.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + caFile +
        " -days 2 -subj /CN=LinkTestCA -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=keyCertSign" +
        q);
    run("openssl req -newkey rsa:2048 -nodes -keyout " + keyFile + " -out " + d +
        "/server.csr -subj /CN=localhost" + q);
    {
        // The block closes the stream, so the line is on disk before openssl reads it.
        std::ofstream ext(d + "/ext.cnf");
        ext << "subjectAltName=DNS:localhost\n";
    }
    run("openssl x509 -req -in " + d + "/server.csr -CA " + caFile + " -CAkey " + d +
        "/ca.key -CAcreateserial -out " + certFile + " -days 2 -extfile " + d + "/ext.cnf" + q);
    // Bears the same name as the server's certificate but signs itself: a client that trusts only
    // caFile rejects it for its issuer, not for its name.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + strangerKeyFile + " -out " +
        strangerCertFile + " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost" + q);
}

// The port is free again once this returns, so another process may take it first; Tinyproxy
// therefore tries again with a new one.
std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

Tinyproxy::Tinyproxy(std::optional<std::string> basicAuthUser) {
    const std::string d = dir_.path.string();
    // Up to five tries, each with a new port and a rewritten configuration; pid_ stays -1 until
    // one succeeds.
    for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
        port_ = freePort();
        {
            std::ofstream conf(d + "/tinyproxy.conf");
            conf << "Port " << port_
                 << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Connect\n"
                 << "LogFile \"" << d << "/tinyproxy.log\"\nPidFile \"" << d << "/tinyproxy.pid\"\n"
                 << "Allow 127.0.0.1\n";
            if (basicAuthUser) conf << "BasicAuth " << *basicAuthUser << " secret\n";
        }
        int pid = ::fork();
        if (pid == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (d + "/tinyproxy.conf").c_str(),
                     nullptr);
            ::_exit(127);
        }
        // Ready when it accepts connections (it tells nothing else); gone when it could not
        // listen on that port.
        bool ended = false;
        const bool ready = testing_support::eventually([&] {
            boost::asio::io_context io;
            // A new socket for each attempt, so that a failed connect leaves nothing behind for
            // the next.
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return true;
            int status = 0;
            // With WNOHANG this returns 0 while the child runs and its pid once it has ended. That
            // also reaps it, so an ended child must not be signalled or waited for again.
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        });
        // Accepting means started. A child that ended leads to the next try; one that neither
        // accepted nor ended in time is stopped below first.
        if (ready && !ended) pid_ = pid;
        if (pid_ < 0 && !ended) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) throw std::runtime_error("tinyproxy did not start");
}

// Waits for the process after the signal, so that it leaves no zombie and no longer uses its
// folder.
Tinyproxy::~Tinyproxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// Reads the whole log again at each call, and gives 0 when there is none yet. A line needs both
// texts: "Request (file descriptor 5): CONNECT localhost:443" counts, a GET request does not.
std::size_t Tinyproxy::connectCount() const {
    std::ifstream log(dir_.path / "tinyproxy.log");
    std::string line;
    std::size_t n = 0;
    while (std::getline(log, line))
        if (line.find("Request (file descriptor") != std::string::npos &&
            line.find(": CONNECT ") != std::string::npos)
            ++n;
    return n;
}

}  // namespace linktest
