// The calling thread's CPU time, for bounds meant to catch a spin.
#pragma once

#include <time.h>

// CPU time of the calling thread only: what a spin burns, which neither other
// threads nor a loaded machine add to, as they do to the time on the clock.
inline double thread_cpu_seconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
