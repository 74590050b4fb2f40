// The one place that knows how the platform loads a module file.
#pragma once

#include <memory>
#include <string>

namespace simhost::detail {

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
