#pragma once
// Helpers of the recogniser's tests: running the framework's asynchronous calls on the main
// actor, real speech as analyzer input, and the results a module gave.

#include "platform/speech/Speech.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunningTask.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

namespace speech = platform::speech;

inline platform::Awaitable<bool> completing(platform::Awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

// Runs `work` as a task on the main actor and waits for its value; its failure is thrown.
template <class T>
T await(platform::Awaitable<T> work) {
    return RunningTask<T>::start(std::move(work)).value();
}

inline void await(platform::Awaitable<void> work) {
    await(completing(std::move(work)));
}

// The failure of `work`, or null when it succeeded.
inline std::exception_ptr failureOf(platform::Awaitable<void> work) {
    return RunningTask<bool>::start(completing(std::move(work))).failure();
}

// Polls `condition` until it holds or 20 seconds have passed.
inline bool eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + test::patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// pocketsphinx-testdata's recordings: 16 kHz mono 16-bit little-endian samples.
inline std::filesystem::path recording(const std::string& name) {
    return std::filesystem::path("/usr/share/pocketsphinx/test/data") / name;
}

inline std::vector<std::int16_t> samplesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Analyzer input of `samples`, `frames` per buffer.
inline std::vector<speech::AnalyzerInput> buffersOf(const std::vector<std::int16_t>& samples,
                                                    std::uint32_t frames = 4096) {
    std::vector<speech::AnalyzerInput> buffers;
    auto format = platform::audio::AudioFormat{16000, 1, platform::audio::SampleFormat::int16, true};
    for (std::size_t at = 0; at < samples.size(); at += frames) {
        auto count = std::uint32_t(std::min<std::size_t>(frames, samples.size() - at));
        auto buffer = platform::audio::PCMBuffer::make(format, count);
        std::memcpy(buffer->plane(0).data(), samples.data() + at, count * 2);
        buffer->setFrameLength(count);
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

struct Collected {
    std::vector<speech::Result> results;
    std::exception_ptr error;

    std::vector<speech::Result> finals() const {
        std::vector<speech::Result> out;
        for (const auto& result : results) {
            if (result.isFinal) out.push_back(result);
        }
        return out;
    }
    std::size_t partials() const { return results.size() - finals().size(); }
    // The final texts joined as their reader joins them: with nothing between.
    std::string text() const {
        std::string out;
        for (const auto& result : finals()) out += result.text;
        return out;
    }
};

// Every result until the stream ends (blocking).
inline Collected collect(platform::AsyncStream<speech::Result>& results) {
    Collected collected;
    try {
        while (auto result = results.take()) collected.results.push_back(std::move(*result));
    } catch (...) {
        collected.error = std::current_exception();
    }
    return collected;
}

}  // namespace kivo::test
