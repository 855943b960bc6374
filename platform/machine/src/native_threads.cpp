// Native threads made by host threads become host threads: the program's pthread_create, pthread_join and
// pthread_detach stand in front of the C library's, so that a std::thread (or anything else that creates a thread)
// started by a host thread is announced to the scheduler before it exists, runs as a host thread of its creator's
// process, and is joined in a host wait. Windows counts every thread of a process alike; so does the machine, which
// could otherwise neither serialise such a thread nor move the clock while one of them runs or is joined.
//
// Threads created outside a host thread (before the machine boots, by a non-host thread) and the machine's own
// threads (NativeThreadScope) go straight to the C library.
#include "internal.h"

#include <dlfcn.h>
#include <pthread.h>

#include <map>
#include <mutex>
#include <string>

// A sanitizer runtime linked statically into the program defines these; calling them keeps its bookkeeping of
// threads. Absent otherwise (the C library's, or a shared runtime's, is then the next definition in line).
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
extern "C" int __interceptor_pthread_join(pthread_t, void**) __attribute__((weak));
extern "C" int __interceptor_pthread_detach(pthread_t) __attribute__((weak));

namespace machine
{

namespace
{

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);
using DetachFn = int (*)(pthread_t);

template <typename Fn> Fn Next(Fn interceptor, const char* name)
{
    if (interceptor != nullptr)
        return interceptor;
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

CreateFn RealCreate()
{
    static CreateFn fn = Next<CreateFn>(&__interceptor_pthread_create, "pthread_create");
    return fn;
}

JoinFn RealJoin()
{
    static JoinFn fn = Next<JoinFn>(&__interceptor_pthread_join, "pthread_join");
    return fn;
}

DetachFn RealDetach()
{
    static DetachFn fn = Next<DetachFn>(&__interceptor_pthread_detach, "pthread_detach");
    return fn;
}

struct Start
{
    ThreadObject* object;
    void* (*routine)(void*);
    void* argument;
};

// Announced threads by their native id, until they are joined or detached.
HostMutex g_lock;
std::map<pthread_t, ThreadObject*>& Announced()
{
    static auto* announced = new std::map<pthread_t, ThreadObject*>();
    return *announced;
}

ThreadObject* Forget(pthread_t thread)
{
    std::lock_guard<HostMutex> guard(g_lock);
    auto it = Announced().find(thread);
    if (it == Announced().end())
        return nullptr;
    ThreadObject* object = it->second;
    Announced().erase(it);
    return object;
}

void* RunAnnounced(void* raw)
{
    Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    void* result = nullptr;
    RunAnnouncedThread(start.object, [&] { result = start.routine(start.argument); });
    return result;
}

} // namespace

void NativeThreadsLinked() {}

} // namespace machine

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    using namespace machine;
    if (!IsHostThread() || InNativeThreadScope())
        return RealCreate()(thread, attributes, routine, argument);
    ThreadObject* object = AnnounceThread(CurrentProcess(), "std::thread");
    auto* start = new Start{object, routine, argument};
    const int result = RealCreate()(thread, attributes, RunAnnounced, start);
    if (result != 0)
    {
        delete start;
        WithdrawThread(object);
        ReleaseThread(object);
        return result;
    }
    {
        std::lock_guard<HostMutex> guard(g_lock);
        Announced()[*thread] = object;
    }
    // Thread start: the new thread may run before its creator goes on.
    SchedulingPoint();
    return 0;
}

extern "C" int pthread_join(pthread_t thread, void** result)
{
    using namespace machine;
    if (ThreadObject* object = Forget(thread))
    {
        if (IsHostThread())
            JoinThread(object);
        ReleaseThread(object);
    }
    return RealJoin()(thread, result);
}

extern "C" int pthread_detach(pthread_t thread)
{
    if (machine::ThreadObject* object = machine::Forget(thread))
        machine::ReleaseThread(object);
    return machine::RealDetach()(thread);
}
