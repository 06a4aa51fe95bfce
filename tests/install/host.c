/* A host built against the installed library: checks the interface version, sends one request
 * (login.status unless given as the argument) and prints its final message.
 * Exits 0 when that message arrived, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L
#include <kivo_native.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char final_message[65536];
static int ended;

static void on_reply(const char *message) {
    int final = strstr(message, "\"event\":\"result\"") || strstr(message, "\"event\":\"error\"");
    pthread_mutex_lock(&mutex);
    if (final && !ended) {
        snprintf(final_message, sizeof final_message, "%s", message);
        ended = 1;
        pthread_cond_broadcast(&changed);
    }
    pthread_mutex_unlock(&mutex);
}

int main(int argc, char **argv) {
    const char *request = argc > 1 ? argv[1] : "{\"id\":\"status\",\"method\":\"login.status\"}";
    if (kivo_native_abi_version() != 1) {
        fprintf(stderr, "host: interface version %d, expected 1\n", (int)kivo_native_abi_version());
        return 1;
    }
    kivo_native_request(request, on_reply);

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&mutex);
    int error = 0;
    while (!ended && error != ETIMEDOUT) error = pthread_cond_timedwait(&changed, &mutex, &deadline);
    int ok = ended;
    if (ok) printf("%s\n", final_message);
    pthread_mutex_unlock(&mutex);
    if (!ok) fprintf(stderr, "host: no final message for %s\n", request);
    /* A plain return, as a host's would be: the library must let the process end under it. */
    return ok ? 0 : 1;
}
