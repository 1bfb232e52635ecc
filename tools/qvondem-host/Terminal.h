// The console the tool runs in: whether it is a terminal, single key presses
// without waiting for Enter, and Ctrl-C turned into a request to stop.
#pragma once

bool StdoutIsTerminal();
// Standard output writes its bytes as they are (no "\r\n" for "\n"), so that
// machine-readable output is the same everywhere.
void StdoutBinary();
bool StdinIsTerminal();
// Puts a placeholder on each of standard input, output and error that is
// closed, so that no file the tool opens later takes its number and receives
// the lines meant for it. The placeholder cannot be written: a line printed
// there fails, and the failure is noticed.
void KeepStandardStreamsOpen();
// The width of the terminal on standard output in columns; 80 when it cannot
// be read.
int TerminalColumns();

// While it lives, the terminal on standard input delivers key presses one by
// one without echo. Does nothing when standard input is not a terminal, or
// when not `wanted` (standard input is what the scan reads).
class KeyInput {
 public:
  explicit KeyInput(bool wanted = true);
  ~KeyInput();  // the terminal as it was
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  // The next key pressed within `timeoutMs`, or -1.
  int Poll(int timeoutMs);

 private:
  bool m_active = false;
  unsigned char m_saved[256];  // the platform's saved terminal state
};

// From now on Ctrl-C and SIGTERM (or the platform's interrupt and close
// events) set a flag instead of ending the process, so that the scan can be
// stopped cleanly. A second one ends the process at once with 128 + its number.
// On POSIX a broken standard output pipe (SIGPIPE) stops the scan the same
// way, but never ends the process: later writes to the pipe just fail.
void CatchInterrupt();
bool InterruptRequested();
// The number of the signal that asked to stop (2 for Ctrl-C, 15 for
// SIGTERM); 0 while none has.
int InterruptSignal();

// libclamav writes its debug messages (--debug) to standard error itself, file
// names and all. Between these two calls everything written to standard error
// passes a filter that shows each line as SafeText does (a bell byte passes as
// it is), so that a name cannot reach the terminal raw. The stop writes what is
// left and puts standard error back. None on Windows (no libclamav there).
void StartEscapingStandardError();
void StopEscapingStandardError();
