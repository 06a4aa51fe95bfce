/*
 * kivo_native.h - the C interface of libKivoNativeBridge.
 *
 * A host drives the library with JSON text. Each request is one UTF-8 JSON object:
 *
 *     {"id": "r1", "method": "login.status", "args": {}}
 *
 * `id` and `method` must be strings; `args` is optional (anything but an object counts as {}).
 * Every message of a request arrives on the reply callback given with it, as one JSON object:
 *
 *     {"id": "r1", "event": "result", "value": {...}}
 *     {"id": "r1", "event": "error",  "value": {"code": "busy", "message": "..."}}
 *
 * "result" and "error" are final: exactly one of them ends every accepted request. Before it, a
 * request may send intermediate events ("progress", "partial", "ready", "tick"). A message of
 * the code "serialization_error" replaces one that could not be written or was larger than
 * 34,603,008 bytes; for an intermediate message, further messages of the id may follow it.
 *
 * A request is dropped without any message when its text is not a JSON object with string `id`
 * and `method`, when a request with the same `id` is still running, or when its `id` is so long
 * that not even the "serialization_error" message could carry it within that limit. Requests of
 * the areas "speech" and "language" hold a lease of their area: a second working request of an
 * area ends at once with the error "busy".
 *
 * Threads: every function but kivo_native_take_review_launch returns at once, from any thread;
 * the work happens on the library's own main thread, in the order of the calls. Every callback is
 * invoked on that thread, one at a time, and never inside another callback. The text handed to a
 * callback is valid only during the call: copy what you keep. A callback may call back into these
 * functions; that work, kivo_native_boot's included, runs after it returns.
 *
 * Forking: the library's threads run in the process of its first call. A child forked from that
 * process has none of them, so the library does no work there: kivo_native_request answers at
 * once, on the calling thread and before it returns, with the final error
 *
 *     {"id":"<id>","event":"error","value":{"code":"forked_process","message":"The native library cannot be used in a process forked from the one that started it."}}
 *
 * (a text that would be dropped anyway gets no message), kivo_native_cancel and kivo_native_boot
 * do nothing, kivo_native_take_review_launch answers 0 and touches nothing, and
 * kivo_native_abi_version answers 1. The host process itself is served on. A child that needs the
 * library executes a program that loads it afresh (posix_spawn, fork and exec); a process that
 * forks before its first call leaves the library to whichever process calls first.
 *
 * Threads that cannot start: a request that needs a thread the system refuses (a sandbox that
 * refuses the call that makes threads, a process out of them or of memory) ends with the error
 *
 *     {"id":"<id>","event":"error","value":{"code":"native_error","message":"The native library could not start a thread: <system error>"}}
 *
 * never with an abort of the host. While the library's main thread cannot start, every request is
 * answered so at once, on the calling thread and before kivo_native_request returns;
 * kivo_native_cancel and kivo_native_boot do nothing, kivo_native_take_review_launch answers 0,
 * and the next call tries again.
 *
 * Bundle information: the library reads the host's Info.json, a JSON object with keys such as
 * "BundleIdentifier", "KivoDistributionChannel" and "KivoAppGroupIdentifier", from the first of:
 *   1. the file named by the environment variable KIVO_BUNDLE_INFO, when it is set and not empty
 *      (development builds, hosts whose executable is an interpreter); it is used even when it
 *      cannot be read, and ignored in set-user-id and set-group-id processes;
 *   2. Info.json beside the process's executable (self-contained folders, development trees);
 *   3. ../share/<executable name>/Info.json from the executable's folder (installed programs:
 *      /usr/bin/kivo-host reads /usr/share/kivo-host/Info.json).
 * The executable is /proc/self/exe, with links resolved. A file that is missing, unreadable or
 * not a JSON object reads as no keys at all.
 */
#ifndef KIVO_NATIVE_H
#define KIVO_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVO_NATIVE_API __attribute__((visibility("default")))
#else
#define KIVO_NATIVE_API
#endif

/* Receives one NUL-terminated UTF-8 JSON message. Carries no context: match by the "id" key. */
typedef void (*kivo_native_callback)(const char *message);

/* The version of this interface: 1. */
KIVO_NATIVE_API int32_t kivo_native_abi_version(void);

/*
 * Starts one request. The text is copied before the call returns (up to its NUL; invalid UTF-8
 * becomes U+FFFD), so it may be freed at once. Every message of the request goes to `reply`.
 * A null `request` or `reply` drops the request.
 */
KIVO_NATIVE_API void kivo_native_request(const char *request, kivo_native_callback reply);

/*
 * Cancels the running request with this id; it then ends with the error "cancelled". An unknown
 * or finished id, or a null pointer, is ignored. Sends no message of its own.
 */
KIVO_NATIVE_API void kivo_native_cancel(const char *id);

/*
 * Boots the library and sets the host event callback; a later boot replaces the callback (and
 * announces a waiting review again). Like the other functions it returns at once: the boot follows
 * on the library's main thread after the work of the calls made before it (called from a
 * callback, once that callback has returned). A null `event` boots without a callback: host
 * events are then dropped.
 *
 * Host events arrive on `event`, on the library's main thread, as messages whose "id" is "host":
 *
 *     {"id":"host","event":"launch","value":true}             the application finished launching
 *                                                             (false: not an ordinary launch)
 *     {"id":"host","event":"capture","value":null}            a capture waits for review: open it
 *     {"id":"host","event":"queue","value":{"syncIds":[...]}} look at the inbox again; the ids are
 *                                                             the waiting sync requests
 *     {"id":"host","event":"inbox","value":null}              the user opened one of the
 *                                                             application's notifications
 *
 * The "capture" and "inbox" texts are always exactly these bytes. Events carry no detail: each
 * asks the host to look again, and one change may raise several. Nothing is kept for a callback
 * that is not there yet. The user's clicks on the application's notifications are heard from the
 * library's first call on: one before boot sends no "inbox" event, and the request
 * "notifications.takeOpen" then answers true.
 */
KIVO_NATIVE_API void kivo_native_boot(kivo_native_callback event);

/*
 * Whether the user is waiting for a review: 1 when the inbox's review-launch marker is less than
 * 60 seconds old (and not dated in the future), else 0. A marker that could be read is deleted,
 * so a second call answers 0. Runs on the caller's thread; every failure answers 0.
 */
KIVO_NATIVE_API int32_t kivo_native_take_review_launch(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_NATIVE_H */
