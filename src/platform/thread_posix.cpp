/*
 * Starts detached pthreads and reads back the calling thread's name. The starter puts the name and
 * body in a heap object and passes it to thread_entry, which names its own thread before running
 * the body. Ownership moves to the new thread only once pthread_create has succeeded.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

namespace bexlor::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
#if defined(__APPLE__)
    // macOS names only the calling thread, and keeps 63 characters.
    pthread_setname_np(start->name.substr(0, 63).c_str());
#else
    // Linux keeps 15 characters of a thread name.
    std::string name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
#endif
    start->body();
    return nullptr;
}

}  // namespace

void start_detached_thread(const std::string& name, std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
    }
    // Destroys the attributes on return and on a throw alike; a thread already created does not
    // depend on them.
    std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size below PTHREAD_STACK_MIN would be refused, so a smaller request, even 0, is
    // raised to it.
    pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));

    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, thread_entry, start.get()); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    // The new thread owns the object from here and may already have deleted it, so `start` must
    // not be read again.
    start.release();
}

std::string current_thread_name() {
    char name[64] = {};
    // 64 bytes hold the 63 characters macOS keeps and the terminator.
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
    return "unknown";
}

}  // namespace bexlor::platform
