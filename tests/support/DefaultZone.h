#pragma once
// Sets ICU's default zone, which days without a zone follow, for one scope and puts the previous
// one back.

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace kivo::test {

class DefaultZone {
public:
    explicit DefaultZone(const char* identifier) : previous_(icu::TimeZone::createDefault()) {
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString(identifier)));
    }
    ~DefaultZone() { icu::TimeZone::adoptDefault(previous_.release()); }
    DefaultZone(const DefaultZone&) = delete;
    DefaultZone& operator=(const DefaultZone&) = delete;

private:
    std::unique_ptr<icu::TimeZone> previous_;
};

}  // namespace kivo::test
