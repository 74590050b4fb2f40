// vresk: renders images through the QN Vresk effect module and inspects the
// module, driving it through the simulated Kestrix host as a host would.
#include "common/Commands.h"
#include "common/Supervise.h"
#include "common/Values.h"

#include <cstdio>
#include <exception>
#include <iostream>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <csignal>
#endif

#ifndef VRESK_VERSION
#define VRESK_VERSION "0.0"
#endif

#if defined(_WIN32)
namespace {
// Until a command sets up its own: ended by Ctrl-C means interrupted (130), as
// on Linux, not the system's default status (Wine's is 0, a false success).
BOOL WINAPI interruptedEarly(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    ExitProcess(128 + (event == CTRL_C_EVENT ? SIGINT : SIGTERM));
}
} // namespace
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetConsoleCtrlHandler(&interruptedEarly, TRUE);
#endif
    CLI::App app{"vresk: render images through the QN Vresk effect and inspect its module"};
    app.name("vresk");
    app.set_version_flag("--version", std::string("vresk ") + VRESK_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    // CLI11 takes "/name" for an option on Windows; there it is as often a path
    // (Wine's /home/..., a Unix-style path) as "C:\\...", and vresk has no
    // Windows-style options. Set before the commands are added: they inherit it.
    app.allow_windows_style_options(false);

    vresk::CommandRun render = vresk::addRenderCommand(app);
    vresk::CommandRun info = vresk::addInfoCommand(app);
    vresk::CommandRun validate = vresk::addValidateCommand(app);
    vresk::CommandRun serve = vresk::addServeCommand(app);
#if defined(VRESK_WITH_FARM)
    vresk::CommandRun farm = vresk::addFarmCommand(app, vresk::takeFarmRenderArgs(argc, argv));
    const char* const commandNames = "render, info, validate, serve and farm";
#else
    const char* const commandNames = "render, info, validate and serve";
#endif

    // CLI11 would only say that a command is missing; name the word it did not know.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        bool known = false;
        for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == word;
        if (!known) {
            std::fprintf(stderr, "vresk: unknown command '%s' (the commands are %s)\n", word.c_str(), commandNames);
            std::fprintf(stderr, "Run 'vresk --help' for more information.\n");
            return 2;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version come through here as well, as successes.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    return vresk::reportFailures([&] {
        for (CLI::App* sub : app.get_subcommands()) {
            if (sub->get_name() == "render") return render();
            if (sub->get_name() == "info") return info();
            if (sub->get_name() == "validate") return validate();
            if (sub->get_name() == "serve") return serve();
#if defined(VRESK_WITH_FARM)
            if (sub->get_name() == "farm") return farm();
#endif
        }
        return 2;
    });
}
