// The trace writer: the level gate and the line writer.
#pragma once

#include "platform/WideChar.h"

// 1 when tracing is on and `level` is at most the stored level.
int TraceEnabled(int level);
// Formats one message (`_vsnwprintf` conventions: %ls, %hs, %d, %#x) and writes one
// line to the debugger output and, when the session has one, to the trace file.
void Trace(int level, const WideChar* tag, const WideChar* format, ...);

// Writes the same line as Trace(level, tag, QV_W("%ls"), message) but builds it on
// the stack instead of the module heap, so that it works while the heap cannot
// give memory. For the module heap's own failure lines, which are short: a
// message that does not fit the line's kLineWithoutHeapBytes is cut at a whole
// character and the line still ends with "\n". Like Trace it does not look at
// the level; the caller tests TraceEnabled.
enum { kLineWithoutHeapBytes = 1024 };
void TraceWithoutHeap(const WideChar* tag, const WideChar* message);

// Tags.
#define QV_TAG_COMPONENT QV_W("QVONDEMAND")
#define QV_TAG_RUNTIME QV_W("COMMON")
#define QV_TAG_START_SESSION QV_W("START_SESSION")
#define QV_TAG_SYSTEM_INFO QV_W("SYSTEM_INFO")
