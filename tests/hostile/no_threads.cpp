// Preloaded into the program under test: every thread it asks for is
// refused, as a process limit (ulimit -u) refuses it, also for root.
#include <cerrno>

#include <pthread.h>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
