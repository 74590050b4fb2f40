// libFuzzer target: each input is a short run of host commands (see FuzzDriver.h)
// sent to the effect module. Any problem the driver reports ends the run as a
// crash, so libFuzzer keeps the input; the sanitizers catch the rest.
#include "FuzzDriver.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::unique_ptr<simhost::Host> host;

// VRESK_FUZZ_MODULE, or the module built beside the fuzzer.
std::string modulePath() {
    if (const char* env = std::getenv("VRESK_FUZZ_MODULE"); env && *env) return env;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(".") : self.parent_path()) / "Vresk.kxfx";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string path = modulePath();
    try {
        host = fuzzdriver::openHost(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vresk_fuzz: %s\n", e.what());
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool traced = std::getenv("VRESK_FUZZ_TRACE") != nullptr;
    const std::string problem = fuzzdriver::runInput(*host, data, size, traced ? stderr : nullptr);
    if (!problem.empty()) {
        std::fprintf(stderr, "vresk_fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
