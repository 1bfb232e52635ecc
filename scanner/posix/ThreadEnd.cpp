// A POSIX thread whose function has returned ends without waiting for anyone.
#include "scanner/ThreadEnd.h"

namespace hvsim {

void EndFinishedThread(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

void EndFinishedThreads(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) EndFinishedThread(thread);
}

}  // namespace hvsim
