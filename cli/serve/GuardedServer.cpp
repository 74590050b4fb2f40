// Connections of vresk serve. cpp-httplib's own loop gives each connection a
// thread from a fixed pool and restarts its read timeout on every byte, so a
// few clients trickling bytes hold every thread and Ctrl-C waits for them.
// Here each connection has its own thread, every wait also watches one stop
// event, a request has one deadline for all its bytes, and a client that
// opens too many connections loses its oldest unproven ones.
#include "serve/GuardedServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace vresk {

namespace {

using Clock = std::chrono::steady_clock;

thread_local void* currentConnection = nullptr;
thread_local std::mutex* currentMutex = nullptr;

// Waits until `fd` is ready for `events`, the stop event fires or the deadline
// passes. True only when `fd` is ready.
bool waitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
    }
}

std::string addressText(const sockaddr_in& a, int& port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
    return text;
}

} // namespace

// One connection's bytes, with the deadlines of the request under way.
class GuardedServer::Stream : public httplib::Stream {
public:
    Stream(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

    void startRequest(Clock::time_point readDeadline, size_t readBudget) {
        readDeadline_ = readDeadline;
        readBudget_ = readBudget;
        writing_ = false;
    }
    void setAnswerDeadline(std::chrono::milliseconds d) { answerTime_ = d; }

    bool is_readable() const override { return waitFor(fd_, POLLIN, wakeFd_, readDeadline_); }
    bool is_writable() const override {
        const_cast<Stream*>(this)->startWriting();
        return waitFor(fd_, POLLOUT, wakeFd_, writeDeadline_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (readBudget_ == 0) return fail();
        size = std::min(size, readBudget_);
        for (;;) {
            if (!is_readable()) return fail();
            const ssize_t n = recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n > 0) readBudget_ -= static_cast<size_t>(n);
            return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        startWriting();
        for (;;) {
            if (!waitFor(fd_, POLLOUT, wakeFd_, writeDeadline_)) return fail();
            const ssize_t n = send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        port = 0;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        port = 0;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = addressText(a, port);
    }
    socket_t socket() const override { return fd_; }

    // A request that ran out of time or bytes ends its connection, whatever
    // was answered to it.
    bool failed() const { return failed_; }

private:
    ssize_t fail() {
        failed_ = true;
        return -1;
    }

    // The answer's deadline starts with its first byte: a render may take
    // longer than the request took to arrive.
    void startWriting() {
        if (writing_) return;
        writing_ = true;
        writeDeadline_ = Clock::now() + answerTime_;
    }

    int fd_;
    int wakeFd_;
    Clock::time_point readDeadline_{};
    Clock::time_point writeDeadline_{};
    std::chrono::milliseconds answerTime_{30000};
    size_t readBudget_ = 0;
    bool writing_ = false;
    bool failed_ = false;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error("no event for stopping the server");
}

GuardedServer::~GuardedServer() {
    requestStop();
    for (Connection& c : connections_)
        if (c.thread.joinable()) c.thread.join();
    if (listenFd_ >= 0) close(listenFd_);
    close(wakeFd_);
}

int GuardedServer::bindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Address reuse for a quick restart, but no port sharing: a second server
    // on the same port must fail, not take turns answering with another token.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    listenFd_ = fd;
    return ntohs(a.sin_port);
}

void GuardedServer::requestStop() {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void GuardedServer::markTrusted() {
    if (!currentConnection) return;
    std::lock_guard lock(*currentMutex);
    static_cast<Connection*>(currentConnection)->trusted = true;
}

void GuardedServer::reapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Room for one more connection from `peer`: made, if need be, by evicting the
// oldest connection that never showed the token (of that peer when the peer is
// over its limit). Connections that did are never evicted.
bool GuardedServer::admit(const std::string& peer) {
    reapFinished();
    auto live = [](const Connection& c) { return !c.evicted && !c.done; };
    const size_t total = static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(), live));
    const size_t ofPeer = static_cast<size_t>(std::count_if(
        connections_.begin(), connections_.end(), [&](const Connection& c) { return live(c) && c.peer == peer; }));
    const bool peerFull = ofPeer >= limits_.maxPerPeer;
    if (!peerFull && total < limits_.maxConnections) return true;
    for (Connection& c : connections_) { // oldest first
        if (!live(c) || c.trusted || (peerFull && c.peer != peer)) continue;
        c.evicted = true;
        if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
        return true;
    }
    return false;
}

void GuardedServer::serveConnection(Connection& c) {
    currentConnection = &c;
    currentMutex = &mutex_;
    Stream stream(c.fd, wakeFd_);
    stream.setAnswerDeadline(limits_.answerDeadline);
    size_t served = 0;
    while (!stopping_) {
        // The first byte of the next request, within the idle time.
        if (!waitFor(c.fd, POLLIN, wakeFd_, Clock::now() + limits_.idleTimeout)) break;
        stream.startRequest(Clock::now() + limits_.requestDeadline, limits_.maxHeaderBytes + payload_max_length_);
        const bool last = ++served >= keep_alive_max_count_;
        bool closed = false;
        if (!process_request(stream, last, closed, nullptr) || closed || last || stream.failed()) break;
    }
    std::lock_guard lock(mutex_);
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    c.fd = -1;
    c.done = true;
}

void GuardedServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int port = 0;
        const std::string peer = addressText(a, port);
        std::lock_guard lock(mutex_);
        if (!admit(peer)) {
            close(fd);
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Connection& c = connections_.emplace_back();
        c.fd = fd;
        c.peer = peer;
        try {
            c.thread = std::thread([this, &c] { serveConnection(c); });
        } catch (const std::system_error&) { // out of threads: this one is refused
            close(fd);
            connections_.pop_back();
        }
    }
    requestStop();
    // Taken out under the lock (the elements stay where they are), joined
    // outside it: a connection takes the lock on its way out.
    std::list<Connection> all;
    {
        std::lock_guard lock(mutex_);
        all.splice(all.end(), connections_);
    }
    for (Connection& c : all)
        if (c.thread.joinable()) c.thread.join();
}

} // namespace vresk
