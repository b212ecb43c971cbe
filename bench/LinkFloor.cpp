// The floor of the agent's start to link ready: a program that binds a local port, opens the
// WebSocket given on its command line, sends CONNECT and, once CONNECTED has arrived, the three
// SUBSCRIBE frames; then it waits to be stopped.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    if (argc < 2) return 2;
    auto url = boost::urls::parse_uri(argv[1]);
    if (!url) return 2;
    asio::io_context io;
    tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    websocket::stream<tcp::socket> ws(io);
    tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve(url->host(), url->port()));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(url->encoded_host_and_port(), "/mvr-agent-backend");
    ws.text(true);
    const std::string nul(1, '\0');
    ws.write(asio::buffer("CONNECT\naccept-version:1.1,1.2\nheart-beat:30000,30000\n\n" + nul));
    boost::beast::flat_buffer connected;
    ws.read(connected);
    for (const char* topic : {"cps", "vitale", "admin"})
        ws.write(asio::buffer(std::string("SUBSCRIBE\nid:") + topic + "\ndestination:/topic/" +
                              topic + "/x\n\n" + nul));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
