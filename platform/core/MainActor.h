#pragma once
// The main actor: one io_context run by the bridge's own thread. All bridge state is confined to
// it and every callback into the host runs on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace kivo::platform {

class MainActor {
public:
    // The context; its thread starts on first use and runs until the process ends. Throws
    // ThreadError while the thread cannot be made.
    static boost::asio::io_context& context();
    static boost::asio::any_io_executor executor();

    static bool isOnMain();
    // Guards confined state in debug builds.
    static void assertOnMain();

    // Runs `work` on the main actor after everything posted before it.
    template <class Work>
    static void post(Work&& work) {
        boost::asio::post(context(), std::forward<Work>(work));
    }
};

// The one main-actor instance of T in the process, made on first use. Tests replace it; the
// instances replaced stay alive, since tasks, observers and monitors of theirs may still refer to
// them.
template <class T>
class MainActorShared {
public:
    template <class Make>
    static T& get(Make make) {
        MainActor::assertOnMain();
        auto& s = slot();
        if (!s.current) s.current = make();
        return *s.current;
    }

    // Returns the instance replaced, or null.
    static T* replace(std::unique_ptr<T> next) {
        MainActor::assertOnMain();
        auto& s = slot();
        T* old = s.current;
        if (old) s.retired.emplace_back(old);
        s.current = next.release();
        return old;
    }

private:
    struct Slot {
        T* current = nullptr;
        std::vector<std::unique_ptr<T>> retired;
    };
    static Slot& slot() {
        static Slot* s = new Slot;
        return *s;
    }
};

}  // namespace kivo::platform
