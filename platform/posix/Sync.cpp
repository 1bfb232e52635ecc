// Critical sections (recursive, like Win32's) and interlocked operations.
#include "platform/posix/Win32Posix.h"

extern "C" {

// Maps critical sections onto recursive pthread mutexes and the interlocked calls onto
// sequentially consistent atomic builtins. A section must be initialised before use and deleted
// only when no thread holds it. Since the mutex is recursive, its owner may enter again, and must
// leave once for each successful enter before another thread gets in.
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->Mutex); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->Mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->Mutex); }

// Does not block. It also succeeds for the thread that already owns the section, and that success
// needs its own leave.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(&section->Mutex) == 0 ? TRUE : FALSE;
}

LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// Returns the new value, whereas InterlockedExchangeAdd returns the old one: from 5, this gives 6,
// while adding 1 there gives 5.
LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
  return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  LONG expected = comparand;
  __atomic_compare_exchange_n(destination, &expected, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  // The builtin overwrites expected with the current value on a mismatch and leaves it alone on a
  // match, so this is the prior value either way. The swap took place exactly when the result
  // equals comparand.
  return expected;
}

}  // extern "C"
