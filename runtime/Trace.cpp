#include "runtime/Trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <new>

#include "platform/Win32.h"
#include "runtime/Strings.h"
#include "runtime/TraceSessionState.h"

namespace {

const int kMessageChars = 4096;         // format buffer, UTF-16 characters
const unsigned long kLineReserve = 260;  // line capacity beyond the message length
const DWORD kMutexWaitMs = 1000;
// Lines up to this size are joined with their "\r\n" on the stack.
const size_t kUnguardedLineBytes = 4096;

// Date and time up to the seconds, "[dd.mm.yy] [HH:MM:SS", for one second of
// calendar time. Each thread keeps the text of the last second it traced in, so
// that localtime and strftime run at most once per second and thread.
struct SecondText {
  time_t second;
  bool valid;
  size_t length;
  char text[64];
};
thread_local SecondText t_second = {0, false, 0, {0}};

// ".%03u] " of a millisecond count, for the last count a thread formatted.
struct MillisText {
  unsigned value;
  size_t length;
  char text[16];
};
thread_local MillisText t_millis = {0, 0, {0}};

// localtime hands back one buffer that the C library may share between threads;
// the conversion and the copy out of it are made one thread at a time. Taken
// once per second and thread at most, because of the cache above.
std::mutex g_localTimeLock;

// Fills `buffer` (256 bytes) with the date/time prefix: "[dd.mm.yy] [HH:MM:SS.mmm] ",
// or leaves it empty when the local time cannot be had or formatted.
void FormatDateTime(char* buffer, size_t size) {
  memset(buffer, 0, size);
  const time_t now = time(nullptr);
  // The seconds come from `time`, the milliseconds from the later clock reading.
  struct _timeb clock;
  _ftime(&clock);

  if (!t_second.valid || t_second.second != now) {
    t_second.valid = false;
    struct tm local;
    {
      std::lock_guard<std::mutex> guard(g_localTimeLock);
      const struct tm* converted = localtime(&now);
      if (!converted) return;
      local = *converted;
    }
    const size_t date = strftime(t_second.text, sizeof t_second.text, "[%d.%m.%y]", &local);
    if (date == 0) return;
    const size_t hours =
        strftime(t_second.text + date, sizeof t_second.text - date, " [%H:%M:%S", &local);
    if (hours == 0) return;
    t_second.length = date + hours;
    t_second.second = now;
    t_second.valid = true;
  }
  if (t_second.length >= size) return;
  memcpy(buffer, t_second.text, t_second.length);
  // The millisecond text of the last line is kept too: lines traced within
  // the same millisecond reuse it.
  const unsigned millitm = static_cast<unsigned>(clock.millitm);
  if (t_millis.length == 0 || t_millis.value != millitm) {
    const int millis = snprintf(t_millis.text, sizeof t_millis.text, ".%03u] ", millitm);
    t_millis.length = millis > 0 && static_cast<size_t>(millis) < sizeof t_millis.text
                          ? static_cast<size_t>(millis)
                          : 0;
    t_millis.value = millitm;
  }
  if (t_millis.length == 0 || t_millis.length >= size - t_second.length) {
    buffer[0] = '\0';
    return;
  }
  memcpy(buffer + t_second.length, t_millis.text, t_millis.length + 1);
}

// The thread part, "[%03x] " of the thread id. Each thread keeps the text of
// the id it last formatted and formats again only when the id differs.
struct ThreadText {
  DWORD id;
  size_t length;
  char text[20];
};
thread_local ThreadText t_thread = {0, 0, {0}};

void FormatThread(char* buffer, size_t size) {
  const DWORD id = GetCurrentThreadId();
  if (t_thread.length == 0 || t_thread.id != id) {
    const int length =
        snprintf(t_thread.text, sizeof t_thread.text, "[%03x] ", static_cast<unsigned>(id));
    t_thread.length = length > 0 ? static_cast<size_t>(length) : 0;
    t_thread.id = id;
  }
  const size_t copied = t_thread.length < size ? t_thread.length : size - 1;
  memcpy(buffer, t_thread.text, copied);
  buffer[copied] = '\0';
}

// Without the mutex (none could be had, or the wait failed) the file line
// goes out as one write, through the append-only handle when there is one, so
// that it lands whole at the end whatever other writers do meanwhile.
void WriteUnguarded(TraceOutput& output, const char* line, size_t length) {
  const size_t body = length > 0 ? length - 1 : 0;
  char small[kUnguardedLineBytes];
  char* text = small;
  std::unique_ptr<char[]> large;
  if (body + 2 > sizeof small) {
    large.reset(new (std::nothrow) char[body + 2]);
    text = large.get();
  }
  if (!text) return;  // no memory for the line: it reaches the debugger output only
  memcpy(text, line, body);
  text[body] = '\r';
  text[body + 1] = '\n';
  const DWORD size = static_cast<DWORD>(body + 2);
  if (output.append != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(output.append, text, size, &written, nullptr);
  } else {
    output.file.Seek(0, FILE_END, nullptr);
    output.file.Write(text, size, nullptr);
  }
}

// Sends a finished line (ending with its message's last character) to the trace
// file, when the session has one, and to the debugger output.
void OutputLine(const char* line, size_t length) {
  TraceSession& session = g_traceSession;
  if (!session.output.load(std::memory_order_acquire)) {
    OutputDebugStringA(line);
    return;
  }
  // Announce the use before looking at the output again: the last close swaps the
  // output out first, waits until no writer is between the load and its count
  // of users, and then until the output has no users left.
  session.writers.fetch_add(1);
  TraceOutput* output = session.output.load();
  if (!output) {
    session.writers.fetch_sub(1);
    OutputDebugStringA(line);
    return;
  }
  if (session.writerHook) session.writerHook();
  output->users.fetch_add(1);
  session.writers.fetch_sub(1);
  bool owned = false;
  if (output->mutex) {
    const bool kept = output->keptElsewhere.load(std::memory_order_relaxed);
    const DWORD wait = WaitForSingleObject(output->mutex, kept ? 0 : kMutexWaitMs);
    if (wait == WAIT_TIMEOUT) {
      if (!kept) output->keptElsewhere.store(true, std::memory_order_relaxed);
      session.droppedLines.fetch_add(1);
      output->users.fetch_sub(1);
      return;  // dropped from both outputs
    }
    owned = (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED);
    if (owned && kept) output->keptElsewhere.store(false, std::memory_order_relaxed);
  }
  if (owned) {
    output->file.Seek(0, FILE_END, nullptr);
    if (length > 0) output->file.Write(line, static_cast<unsigned long>(length - 1), nullptr);
    output->file.Write("\r\n", 2, nullptr);
    ReleaseMutex(output->mutex);
  } else {
    WriteUnguarded(*output, line, length);
  }
  output->users.fetch_sub(1);
  OutputDebugStringA(line);
}

}  // namespace

int TraceEnabled(int level) {
  // One plain 32-bit read, made as an atomic load so that it is well defined
  // beside the session's interlocked write on another thread.
  const LONG stored = __atomic_load_n(&g_traceSession.level, __ATOMIC_RELAXED);
  return (stored != 0 && level <= stored) ? 1 : 0;
}

void Trace(int level, const WideChar* tag, const WideChar* format, ...) {
  if (!format) return;
  WideChar message[kMessageChars];
  va_list args;
  va_start(args, format);
  const int length = _vsnwprintf(message, kMessageChars, format, args);
  va_end(args);
  if (length < 0 || length >= kMessageChars) return;
  message[length] = 0;

  const unsigned long capacity = static_cast<unsigned long>(length) + kLineReserve;
  NarrowString line;
  line.ReserveBlock(capacity, 2 * capacity);

  char prefix[256];
  FormatDateTime(prefix, sizeof prefix);
  line.Append(prefix);
  char thread[20];
  FormatThread(thread, sizeof thread);
  line.Append(thread);
  line.Append(" ");
  {
    NarrowString narrowTag;
    ToNarrow(tag, narrowTag);
    line.Append(narrowTag.c_str());
  }
  line.Append(" : ");
  {
    NarrowString narrowMessage;
    ToNarrow(message, narrowMessage);
    line.Append(narrowMessage.c_str());
  }
  OutputLine(line.c_str(), line.length());
}

namespace {

// Converts as much of `text` as fits in `room` bytes (its terminating zero
// included) at `out`, cutting at whole UTF-16 units and never inside a
// surrogate pair. Returns the bytes written, without the zero; true in `cut`
// when part of the text was left out.
size_t ConvertWithin(const WideChar* text, char* out, size_t room, bool& cut) {
  cut = false;
  out[0] = '\0';
  if (text == nullptr || room < 2) return 0;
  int units = 0;
  while (text[units] != 0) ++units;
  const int limit = static_cast<int>(room - 1);
  // Every unit takes at least one byte, so no more than `limit` of them fit.
  int count = units < limit ? units : limit;
  for (; count > 0; --count) {
    if (count < units && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) continue;
    const int needed =
        WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, text, count, nullptr, 0, nullptr, nullptr);
    if (needed > 0 && needed <= limit) break;
  }
  cut = count < units;
  if (count == 0) return 0;
  const int n =
      WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, text, count, out, limit, nullptr, nullptr);
  if (n <= 0) {
    out[0] = '\0';
    return 0;
  }
  out[n] = '\0';
  return static_cast<size_t>(n);
}

}  // namespace

void TraceWithoutHeap(const WideChar* tag, const WideChar* message) {
  char line[kLineWithoutHeapBytes];
  FormatDateTime(line, 256);
  size_t used = strlen(line);
  FormatThread(line + used, 20);
  used += strlen(line + used);
  line[used++] = ' ';
  line[used] = '\0';
  bool cut = false;
  used += ConvertWithin(tag, line + used, 256, cut);
  memcpy(line + used, " : ", 4);
  used += 3;
  // A message longer than the line is cut and still ends the line with "\n",
  // so that what is left of it is written rather than nothing.
  used += ConvertWithin(message, line + used, sizeof line - used - 1, cut);
  if (cut) {
    line[used++] = '\n';
    line[used] = '\0';
  }
  OutputLine(line, used);
}
