#pragma once
// Both of the library's check programs, run as a host would run them: a calendar text that holds
// an event beside one that is no calendar, and the installed speech model.

#include "platform/calendar/ParseCheck.h"
#include "platform/core/Spawn.h"
#include "platform/speech/ModelCatalogue.h"
#include "platform/speech/ModelCheck.h"
#include "tests/recognition/RecognitionSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// Expects each check to answer; gives the model check, whose runs a caller may count.
inline std::shared_ptr<platform::speech::ModelCheck> expectEachCheckAnswers(const std::string& uid) {
    platform::calendar::ParseCheck calendars(platform::helperProgram("kivo-calendar-check"));
    const std::string event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\n"
                              "UID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T140000Z\r\n"
                              "END:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_EQ(calendars.parses({event, "not a calendar"}), (std::vector<std::optional<bool>>{true, false}));
    auto models = std::make_shared<platform::speech::ModelCheck>(platform::helperProgram("kivo-speech-model-check"));
    auto files = platform::speech::findModelFiles("/usr/share/pocketsphinx/model/en-us");
    EXPECT_TRUE(files);
    if (files) EXPECT_TRUE(await(models->loads(*files)));
    return models;
}

}  // namespace kivo::test
