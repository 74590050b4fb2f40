/*
 * Finds the default module file and builds the subcommand shape shared by commands that take a
 * module.
 */
#include "common/Commands.h"

#include "imageio/Companions.h"

#include <kestrix/KestrixHost.h>

namespace vresk {

std::filesystem::path defaultModulePath() { return companionFile(std::string("Vresk") + KX_MODULE_EXTENSION); }

CLI::App* addModuleCommand(CLI::App& app, const std::string& name, const std::string& description,
                           const std::string& footer, std::string& module) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->footer(footer);
    // CLI11 writes to module during parsing, so the caller's string must outlive that.
    sub->add_option("module", module, "Module file (default: the Vresk module beside vresk)");
    return sub;
}

} // namespace vresk
