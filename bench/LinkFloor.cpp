// The floor of the agent's start to link ready: a program that binds a local port, opens the
// WebSocket given on its command line, sends CONNECT and, once CONNECTED has arrived, the three
// SUBSCRIBE frames; then it waits to be stopped. Given a PKCS#11 module, a Vitale library and
// that library's folder after the address, it first makes the start-up calls the agent makes
// into the two card libraries before its first attempt: what those libraries cost by themselves.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {
using InformationsApi = long(const char* folder, std::int32_t* size, char* xml,
                             std::int32_t* error);

// The module loaded and initialised as the CPS side does, then the Vitale library loaded (the
// module preloaded for it) and asked for its information as the Vitale side does.
bool startCardLibraries(const char* module, const char* vitale, const char* folder) {
    void* p11 = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (p11 == nullptr) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(p11, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) return false;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (list->C_Initialize(&args) != CKR_OK) return false;
    if (::dlopen(module, RTLD_NOW | RTLD_GLOBAL) == nullptr) return false;
    void* lec = ::dlopen(vitale, RTLD_LAZY | RTLD_LOCAL);
    if (lec == nullptr) return false;
    auto* informations = reinterpret_cast<InformationsApi*>(::dlsym(lec, "Lec_InformationsAPI"));
    if (informations == nullptr) return false;
    std::vector<char> xml(100000);
    std::int32_t size = 640;
    std::int32_t error = 0;
    return informations(folder, &size, xml.data(), &error) == 0;
}
}  // namespace

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    if (argc != 2 && argc != 5) return 2;
    auto url = boost::urls::parse_uri(argv[1]);
    if (!url) return 2;
    if (argc == 5 && !startCardLibraries(argv[2], argv[3], argv[4])) return 3;
    asio::io_context io;
    tcp::acceptor local(io, {asio::ip::make_address("127.0.0.1"), 0});
    websocket::stream<tcp::socket> ws(io);
    // An IP address is connected to straight away, as the agent does.
    boost::system::error_code literal;
    const auto address = asio::ip::make_address(url->host(), literal);
    if (!literal) {
        ws.next_layer().connect({address, static_cast<std::uint16_t>(url->port_number())});
    } else {
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve(url->host(), url->port()));
    }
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
