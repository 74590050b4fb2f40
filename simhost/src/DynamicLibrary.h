// The one place that knows how the platform loads a module file.
#pragma once

#include <memory>
#include <string>

namespace simhost::detail {

// Why the file at `path` cannot be a module this platform loads (a folder, a
// module for another system or processor, not a module at all), or empty when
// it may be. Read from the file's first bytes; no code of it runs.
std::string loadProblem(const std::string& path);

class DynamicLibrary {
public:
    // Null with `error` set when the file cannot be loaded.
    static std::unique_ptr<DynamicLibrary> open(const std::string& path, std::string& error);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The exported symbol's address, or null.
    void* symbol(const char* name) const;

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

} // namespace simhost::detail
