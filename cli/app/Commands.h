// The subcommands of vresk. Each adds itself to the application and returns the
// function that runs it once the arguments are parsed; that function returns the
// exit code or throws UsageError (2) or Failure (1).
#pragma once

// GCC 12 reports a null dereference inside CLI11's string splitting that
// cannot happen; keep it from failing the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop

#include <filesystem>
#include <functional>

namespace vresk {

using CommandRun = std::function<int()>;

CommandRun addRenderCommand(CLI::App& app);
CommandRun addInfoCommand(CLI::App& app);
CommandRun addValidateCommand(CLI::App& app);
CommandRun addServeCommand(CLI::App& app);

// The module built beside the running executable.
std::filesystem::path defaultModulePath();

} // namespace vresk
