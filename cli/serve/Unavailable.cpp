// vresk serve in a build without the web server (Windows, or a Linux build
// without cpp-httplib and OpenImageIO): the command is listed and says so.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Values.h"

namespace vresk {

CommandRun addServeCommand(CLI::App& app) {
    CLI::App* sub = app.add_subcommand("serve", "Browser page for placing the drag (not in this build: Linux only)");
    sub->allow_extras();
    return [] () -> int {
        throw Failure("vresk serve is not part of this build: it is built on Linux, with cpp-httplib and OpenImageIO");
    };
}

} // namespace vresk
