// Ending a framework or scan thread whose work has finished.
#pragma once

#include <thread>
#include <vector>

namespace hvsim {

// Called once the thread's function has returned (or is returning): joins the
// thread, so that nothing of it is left when the process goes on to exit.
// Where a thread cannot end while the caller runs (Windows, when the caller
// holds the loader lock that an ending thread needs), the thread is let go
// after a short wait instead; it then ends as soon as that lock is free.
void EndFinishedThread(std::thread& thread);
// The same for several threads, with one bounded wait for all of them.
void EndFinishedThreads(std::vector<std::thread>& threads);

}  // namespace hvsim
