#pragma once

// An environment variable set for as long as a test needs it (for the
// programs it starts, or for the library code it calls), unset after, also
// when the test ends early.

#include <cstdlib>
#include <string>

class ScopedEnvironment {
public:
    // Sets name to value; the name must outlive the guard (a literal).
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnvironment() { unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};
