// vresk serve: a page on 127.0.0.1 where a person drags From and To on the
// picture and sees the module render it. The server reads only the input and
// the module it was started with; nothing the browser sends names a file.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Values.h"
#include "imageio/Sha256.h"
#include "serve/GuardedServer.h"
#include "serve/Png.h"
#include "serve/Session.h"

#include <httplib.h>
#include <simhost/Json.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <thread>

namespace vresk {

// The page, built into the program (ServeAssets.cpp is generated).
extern const char ServePage[];

namespace {

struct ServeArgs {
    std::string input;
    std::string module;
    std::string port = "0";
    std::string size;
    std::string threads;
};

// A render request is a few hundred bytes of JSON.
constexpr size_t MaxRequestBytes = 16 * 1024;
constexpr const char* TokenHeader = "X-Vresk-Token";

// 32 bytes from the kernel's random source, as hex.
std::string makeToken() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("no random source for the access token");
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// Takes as long whatever the first differing byte, so the time of a refusal
// tells nothing about the token.
bool sameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i])));
    return diff == 0;
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(simhost::json::text(simhost::json::Value{{"error", message}}), "application/json");
}

ServeOptions serveOptions(const ServeArgs& a) {
    ServeOptions options;
    options.input = a.input;
    options.module = a.module;
    if (!a.size.empty()) {
        if (!a.input.empty()) throw UsageError("--size sets the size of the test card; it cannot be used with an input file");
        options.size = parseSize("--size", a.size);
    }
    options.threads = a.threads.empty() ? 0 : static_cast<unsigned>(parseInteger("--threads", a.threads, 1, 1024));
    return options;
}

// What every tab of the session shares: the controls of the newest full
// render, numbered, and each tab's newest change (so that a tab's own older
// changes are skipped, never another tab's).
class SharedState {
public:
    // The newest change of `client` so far, counting `seq`.
    uint64_t note(const std::string& client, uint64_t seq) {
        std::lock_guard lock(mutex_);
        Client& c = clients_[client];
        c.newest = std::max(c.newest, seq);
        c.used = ++uses_;
        // A session sees a few tabs; forget the longest unused beyond that.
        if (clients_.size() > MaxClients)
            clients_.erase(std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            }));
        return c.newest;
    }
    uint64_t newest(const std::string& client) {
        std::lock_guard lock(mutex_);
        const auto it = clients_.find(client);
        return it == clients_.end() ? 0 : it->second.newest;
    }
    // Records the controls of a full render; the version moves only when
    // they differ, so that a tab taking them up does not move it again.
    uint64_t shown(const simhost::json::Value& controls) {
        std::lock_guard lock(mutex_);
        if (controls != controls_) {
            controls_ = controls;
            ++version_;
        }
        return version_;
    }
    simhost::json::Value describe() {
        std::lock_guard lock(mutex_);
        return simhost::json::Value{{"version", version_}, {"controls", controls_}};
    }

private:
    static constexpr size_t MaxClients = 64;
    struct Client {
        uint64_t newest = 0;
        uint64_t used = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Client> clients_;
    uint64_t uses_ = 0;
    uint64_t version_ = 0;
    simhost::json::Value controls_;
};

// The controls a render was made with, as the page sends them.
simhost::json::Value controlsOf(const RenderRequest& r) {
    return simhost::json::Value{{"from", {r.fromX, r.fromY}}, {"to", {r.toX, r.toY}}, {"reach", r.reach},
                                {"radius", r.radius}, {"quality", r.quality}, {"path", r.path},
                                {"depth", r.depth}, {"downsample", r.downsample}, {"pixelAspect", r.pixelAspect}};
}

// The page, its icon, the token on every other request, the Host it was
// opened at and errors as JSON: what every route shares.
void guardServer(GuardedServer& server, const std::string& token, int port) {
    server.set_payload_max_length(MaxRequestBytes);
    server.set_keep_alive_max_count(1000);
    // Only the address vresk serve printed (or localhost, which the browser
    // keeps on this machine): a name that another site's DNS points here is
    // refused, so no other site's page can read from it.
    const std::string hosts[] = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    server.set_pre_routing_handler([&token, hosts](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        const std::string host = req.get_header_value("Host");
        if (host != hosts[0] && host != hosts[1]) {
            sendError(res, 403, "this server answers only at http://" + hosts[0] + "/");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The page and its icon hold nothing of the session: a reload finds
        // them without the token in the address, and the page takes the token
        // from its tab's storage.
        const bool open = req.method == "GET" && (req.path == "/favicon.svg" ||
                                                  (req.path == "/" && !req.has_param("token")));
        if (open) return httplib::Server::HandlerResponse::Unhandled;
        const std::string given =
            req.has_header(TokenHeader) ? req.get_header_value(TokenHeader)
            : (req.path == "/" && req.has_param("token")) ? req.get_param_value("token") : std::string();
        if (!sameToken(given, token)) {
            sendError(res, 403, "this page needs the address vresk serve printed, with its token");
            return httplib::Server::HandlerResponse::Handled;
        }
        GuardedServer::markTrusted();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        sendError(res, 500, what);
    });
}

// One render request: refused when overtaken, answered with the PNG and, in a
// header, what the page shows beside it.
void answerRender(ServeSession& session, SharedState& shared, const httplib::Request& req, httplib::Response& res) {
    const auto arrived = std::chrono::steady_clock::now();
    RenderRequest request;
    try {
        request = parseRenderRequest(req.body);
    } catch (const UsageError& e) {
        return sendError(res, 400, e.what());
    }
    if (!request.save) shared.note(request.client, request.seq);
    RenderReply reply;
    uint64_t version = 0;
    try {
        // A change the same tab made since this one was sent overtakes it:
        // its render would never be shown.
        if (!request.save && request.seq < shared.newest(request.client))
            return sendError(res, 409, "overtaken by a newer change");
        reply = session.render(request);
        // Only a change of this tab's own moves the session: a render taking
        // up another tab's state must not win over a newer one made meanwhile.
        version = request.proxy || request.save || request.follow ? shared.describe()["version"].get<uint64_t>()
                                                                  : shared.shown(controlsOf(request));
    } catch (const CommandError& e) {
        return sendError(res, 422, e.what());
    }
    const auto encodeStart = std::chrono::steady_clock::now();
    // The digest of a full render runs beside the encoding.
    std::future<std::string> digest;
    double digestSeconds = 0.0;
    if (!request.proxy)
        digest = std::async(std::launch::async, [&] {
            const auto start = std::chrono::steady_clock::now();
            std::string hex = pixelDigest(reply.image);
            digestSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return hex;
        });
    // The page draws raw pixels (nothing to compress or decode); Save gets the file.
    // A patch: only its rows' spans, after their table.
    std::string png = request.save ? encodePng(reply.image, PngDepth::File)
                      : reply.patch ? displayRgbaRows(reply.image, reply.rows)
                                    : displayRgba(reply.image);
    const double encodeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count();
    const std::string sha = digest.valid() ? digest.get() : std::string();
    const double serverSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
    const simhost::json::Value info{{"seq", request.seq},
                              {"version", version},
                              {"proxy", request.proxy},
                              {"width", reply.image.width()},
                              {"height", reply.image.height()},
                              {"layerOriginX", reply.layerOriginX},
                              {"layerOriginY", reply.layerOriginY},
                              {"downsample", reply.downX},
                              {"patch", reply.patch},
                              {"frame", reply.patch ? simhost::json::Value{reply.frameX, reply.frameY, reply.frameWidth,
                                                                           reply.frameHeight}
                                                    : simhost::json::Value{}},
                              {"renderMs", reply.renderSeconds * 1e3},
                              {"waitMs", reply.waitSeconds * 1e3},
                              {"encodeMs", encodeSeconds * 1e3},
                              {"digestMs", digestSeconds * 1e3},
                              {"serverMs", serverSeconds * 1e3},
                              {"bytes", png.size()},
                              {"sha256", sha},
                              {"balanced", reply.balanced},
                              {"balance", reply.balance},
                              {"commandLine", reply.commandLine}};
    // One header, JSON with every character above ASCII escaped.
    res.set_header("X-Vresk-Render", simhost::json::asciiText(info));
    res.set_content(std::move(png), request.save ? "image/png" : "application/octet-stream");
}

// A small mark for the tab: the drag from a point to another.
constexpr const char* Icon =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><rect width='16' height='16' rx='3' fill='#26272b'/>"
    "<path d='M4 12 L12 4' stroke='#ffc828' stroke-width='2'/><circle cx='4' cy='12' r='2.5' fill='#3fd0ff'/>"
    "<circle cx='12' cy='4' r='2.5' fill='#7dff5a'/></svg>";

void addRoutes(httplib::Server& server, ServeSession& session, SharedState& shared) {
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        // The token may be in the address: no referrer carries it anywhere.
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; connect-src 'self' blob:; img-src 'self' blob:; style-src 'unsafe-inline'; "
                       "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set_content(ServePage, "text/html; charset=utf-8");
    });
    server.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Icon, "image/svg+xml");
    });
    server.Get("/api/session", [&](const httplib::Request&, httplib::Response& res) {
        simhost::json::Value j = simhost::json::Value::parse(session.describe());
        j["state"] = shared.describe();
        res.set_content(simhost::json::text(j), "application/json");
    });
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(simhost::json::text(shared.describe()), "application/json");
    });
    server.Get("/api/source", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(encodePng(session.source(), PngDepth::Display), "image/png");
    });
    server.Post("/api/render", [&](const httplib::Request& req, httplib::Response& res) {
        answerRender(session, shared, req, res);
    });
}

// Serves until Ctrl-C or SIGTERM, which one thread takes from `stopSignals`.
void serveUntilStopped(GuardedServer& server, ServeSession& session, const sigset_t& stopSignals, int bound,
                       const ServeArgs& a, const std::string& token) {
    std::atomic<bool> stopping{false};
    std::thread watcher([&] {
        const timespec tick{0, 200 * 1000 * 1000};
        while (!stopping) {
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
                session.stop();
                server.requestStop();
                return;
            }
        }
    });

    std::cout << "vresk serve: " << (a.input.empty() ? std::string("the test card") : a.input) << " through "
              << (a.module.empty() ? defaultModulePath().string() : a.module) << "\n"
              << "Open http://127.0.0.1:" << bound << "/?token=" << token << "\n"
              << "Press Ctrl-C to stop." << std::endl;
    server.run();
    stopping = true;
    watcher.join();
}

int runServe(const ServeArgs& a) {
    const int64_t port = parseInteger("--port", a.port, 0, 65535);
    const ServeOptions options = serveOptions(a);

    // Ctrl-C and SIGTERM go to one thread that stops the server; every thread
    // started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServeSession session(options);
    const std::string token = makeToken();
    SharedState shared;

    GuardedServer server;
    const int bound = server.bindLoopback(static_cast<int>(port));
    if (bound < 0)
        throw Failure("cannot listen on 127.0.0.1:" + std::to_string(port) + " (is another program using that port?)");
    guardServer(server, token, bound);
    addRoutes(server, session, shared);

    serveUntilStopped(server, session, stopSignals, bound, a, token);
    std::cout << "vresk serve: stopped" << std::endl;
    return 0;
}

} // namespace

CommandRun addServeCommand(CLI::App& app) {
    auto args = std::make_shared<ServeArgs>();
    CLI::App* sub = app.add_subcommand("serve", "Drag From and To on the picture in a browser, rendered live (Linux)");
    sub->footer(
        "Serves one page on 127.0.0.1 only and prints its address, with an access token\n"
        "that every request must carry. The page shows the render after every change, a\n"
        "quick proxy while a point is dragged, and the vresk render command line that gives\n"
        "the same picture. Ctrl-C stops the server.\n"
        "Examples:\n"
        "  vresk serve                      # the test card\n"
        "  vresk serve photo.png --port 8642");
    sub->add_option("input", args->input, "Input image (any vresk render reads); the test card when left out");
    sub->add_option("--port", args->port, "Port on 127.0.0.1 (default 0: any free port)");
    sub->add_option("--module", args->module, "Effect module to load (default: the one beside vresk)");
    sub->add_option("--size", args->size, "Size of the test card, WxH (default 640x480)");
    sub->add_option("--threads", args->threads, "Threads to render with (default: all cores)");
    return [args] { return runServe(*args); };
}

} // namespace vresk
