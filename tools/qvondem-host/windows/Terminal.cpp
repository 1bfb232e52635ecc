/*
 * Answers terminal questions through the Windows console and C runtime: whether the streams are
 * consoles, how wide the window is, which key was pressed and whether a stop was asked for. A
 * console event reaches the handler on a thread of its own and leaves a signal number in a shared
 * variable, which the rest of the program polls. Escaping of standard error is a no-op here.
 */
#include "tools/qvondem-host/Terminal.h"

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace {
volatile LONG g_interrupted = 0;  // the signal's number: 2 Ctrl-C, 15 the others
BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    const LONG signal = type == CTRL_C_EVENT ? 2 : 15;
    // The first event stores its number; a later one finds it set and exits at once, with 130 for
    // Ctrl-C.
    if (InterlockedCompareExchange(&g_interrupted, signal, 0) != 0) ExitProcess(UINT(128 + signal));
    return TRUE;
  }
  return FALSE;
}
}  // namespace

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}
void StdoutBinary() {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}
// Files opened later get handles of their own, never the standard ones.
void KeepStandardStreamsOpen() {}

KeyInput::KeyInput(bool wanted) { m_active = wanted && StdinIsTerminal(); }
KeyInput::~KeyInput() {}

int KeyInput::Poll(int timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (m_active && _kbhit()) return _getch();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 10 is 26 ms.
    if (GetTickCount() - start >= DWORD(timeoutMs)) return -1;
    Sleep(10);
  }
}

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
bool InterruptRequested() { return g_interrupted != 0; }
int InterruptSignal() { return int(g_interrupted); }

void StartEscapingStandardError() {}
void StopEscapingStandardError() {}
