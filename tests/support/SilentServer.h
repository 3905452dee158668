#pragma once
// A TCP server on 127.0.0.1 that accepts every connection and never says a
// word: what a dead IP camera or a hung web server looks like to a client.

#include <atomic>
#include <thread>
#include <vector>

class SilentServer {
public:
    SilentServer();  // listens on a free port, accepting on a thread of its own
    ~SilentServer(); // closes the connections and the socket
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return listeningPort; }
    int connectionsAccepted() const { return accepted.load(); }

private:
    void acceptAll();

    int listener = -1;
    int listeningPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::vector<int> connections; // of the accepting thread
    std::thread acceptor;
};
