/*
 * Accepts loopback connections on a background thread and holds them open without reading or
 * writing. The constructor has the socket listening before the thread starts, and the destructor
 * stops the thread before it closes anything.
 */
#include "SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer()
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the silent server cannot listen");
    listeningPort = ntohs(address.sin_port);
    acceptor = std::thread(&SilentServer::acceptAll, this);
}

SilentServer::~SilentServer()
{
    stopping = true;
    // connections has no lock, so it may be read here just because the thread has ended.
    acceptor.join();
    for (const int connection : connections)
        close(connection);
    close(listener);
}

void SilentServer::acceptAll()
{
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        // The 20 ms timeout bounds how long a stop goes unnoticed.
        if (poll(&waiting, 1, 20) <= 0)
            continue;
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            connections.push_back(connection); // held open, never answered
            ++accepted;
        }
    }
}
