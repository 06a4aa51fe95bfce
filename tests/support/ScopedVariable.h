/*
 * Keeps the variable's earlier value, if it had one, and on destruction puts it back, or removes
 * the variable when it had none.
 */
#pragma once
// An environment variable set, or removed, for an object's lifetime.

#include <cstdlib>
#include <optional>
#include <string>

namespace kivo::test {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name it points to must outlive the object.
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace kivo::test
