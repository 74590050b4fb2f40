// The subcommands of vresk. Each adds itself to the application and returns the
// function that runs it once the arguments are parsed; that function returns the
// exit code or throws UsageError (2) or Failure (1).
#pragma once

#include "common/Errors.h"
#include "common/ModulePath.h"

// GCC 12 reports a null dereference inside CLI11's string splitting that
// cannot happen; keep it from failing the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vresk {

using CommandRun = std::function<int()>;

CommandRun addRenderCommand(CLI::App& app);
CommandRun addInfoCommand(CLI::App& app);
CommandRun addValidateCommand(CLI::App& app);
CommandRun addServeCommand(CLI::App& app);
#if defined(VRESK_WITH_FARM)
// farm takes the render's arguments after "--": they are cut from the command
// line before it is parsed, and handed to the farm command as they are.
std::vector<std::string> takeFarmRenderArgs(int& argc, char** argv);
CommandRun addFarmCommand(CLI::App& app, std::vector<std::string> renderArgs);
#endif

// A command that works on a module file, given as its one argument (info,
// validate): the subcommand, its footer and that argument.
CLI::App* addModuleCommand(CLI::App& app, const std::string& name, const std::string& description,
                           const std::string& footer, std::string& module);

} // namespace vresk
