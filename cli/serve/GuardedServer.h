// The connections of vresk serve: accepted and read here, under limits no
// client can stretch, and handed to cpp-httplib one request at a time.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vresk {

struct ConnectionLimits {
    // Headers and body of one request must arrive within this, however the
    // bytes trickle in.
    std::chrono::milliseconds requestDeadline{5000};
    // An answer must leave within this.
    std::chrono::milliseconds answerDeadline{30000};
    // How long a connection may sit between requests (and before its first).
    std::chrono::milliseconds idleTimeout{5000};
    // A browser holds 6 connections a host; tabs and tools add a few.
    size_t maxConnections = 64;
    size_t maxPerPeer = 32;
    // Request line and headers of one request.
    size_t maxHeaderBytes = 32 * 1024;
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;

    // Binds 127.0.0.1:port (0: any free port) and returns the port, or -1.
    int bindLoopback(int port);
    // Accepts until stop(); returns once every connection has ended.
    void run();
    // From any thread: wakes every wait, so that run() returns at once but
    // for a render already under way.
    void requestStop();

    // Called on the request's thread once it has shown the token: its
    // connection is then never evicted to make room for another.
    static void markTrusted();

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        bool trusted = false;
        bool evicted = false;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    class Stream;

    void serveConnection(Connection& c);
    bool admit(const std::string& peer);
    void reapFinished();

    ConnectionLimits limits_;
    int listenFd_ = -1;
    int wakeFd_ = -1; // an eventfd: readable once stopping
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Connection> connections_;
};

} // namespace vresk
