// A Windows thread whose function has returned still tells every DLL that it
// ends, under the loader lock. Joining it while that lock is held (a DLL's
// unload destroying the framework objects it still holds) would never return,
// so the wait is bounded: a thread that has not ended by then is let go.
#include "scanner/ThreadEnd.h"

#include <pthread.h>

#include "platform/Win32.h"

namespace hvsim {
namespace {

// Far longer than a free thread takes to end, short enough for an unload.
const DWORD kEndWaitMs = 1000;

// Waits at most `waitMs` for the thread to end, then joins or lets it go.
void EndWithin(std::thread& thread, DWORD waitMs) {
  if (!thread.joinable()) return;
  HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
  if (handle != nullptr && WaitForSingleObject(handle, waitMs) == WAIT_OBJECT_0) {
    thread.join();
  } else {
    thread.detach();
  }
}

}  // namespace

void EndFinishedThread(std::thread& thread) { EndWithin(thread, kEndWaitMs); }

void EndFinishedThreads(std::vector<std::thread>& threads) {
  const DWORD start = GetTickCount();
  for (std::thread& thread : threads) {
    const DWORD spent = GetTickCount() - start;
    EndWithin(thread, spent < kEndWaitMs ? kEndWaitMs - spent : 0);
  }
}

}  // namespace hvsim
