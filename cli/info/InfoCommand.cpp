// vresk info: what a module tells a host about itself. By default only what the
// file states (its property list, exports, imports and resources): reading it
// runs none of the module's code. With --load, registration and the about,
// global-setup and parameter-setup commands run through the simulated host too,
// and the two are compared.
#include "common/Commands.h"
#include "common/Errors.h"
#include "common/Supervise.h"
#include "common/Values.h"
#include "info/Print.h"
#include "info/Report.h"

#include <simhost/CommandOutput.h>

#include <memory>

namespace vresk {

namespace {

using info::InfoArgs;
using info::InfoReport;

int runInfo(const InfoArgs& a) {
    const InfoReport info = gatherInfo(a);
    if (a.json) printJson(info);
    else printText(info);
    simhost::commandOutput().flush();
    if (!info.pipl) throw Failure("'" + info.path + "': " + info.piplProblem);
    if (!a.load || info.foreign) return 0;
    // The host's messages name the module already.
    if (!info.host) throw Failure(info.hostProblem);
    return info.agree ? 0 : 1;
}

} // namespace

CommandRun addInfoCommand(CLI::App& app) {
    auto args = std::make_shared<InfoArgs>();
    CLI::App* sub = addModuleCommand(app, "info", "Show what an effect module tells the host about itself",
                                     "Without --load, info only reads the file: none of the module's code runs.",
                                     args->module);
    sub->add_flag("--json", args->json, "Print JSON instead of text");
    sub->add_flag("--load", args->load,
                  "Also load the module and run its registration, about, global and parameter setup "
                  "(this runs the module's code), and compare them with its property list");
    sub->add_option("--max-memory", args->maxMemory,
                    "With --load: the most memory the loaded module's process may fill, such as 2G, and room "
                    "for vresk's own code and threads (default: no limit)");
    return [args] {
        // Loading runs the module's code: where it could end the process, it runs
        // in a child that reports that instead.
        if (!args->maxMemory.empty()) parseByteSize("--max-memory", args->maxMemory);
        if (!args->load) return runInfo(*args);
        return runSupervised([args] { return runInfo(*args); }, 60.0, "while info loaded it",
                             memoryLimitFor(args->maxMemory, ""));
    };
}

} // namespace vresk
