/*
 * Polls a started scan task until it reports a final state or outlasts the bound set for a stop.
 * Each pass takes the states the sink has gathered, then the sink's pending request, then an
 * interrupt or a key, and last the two deadlines. Pause, resume and stop are only asked for
 * through the host; the loop learns that the task is over from the states that come back.
 */
#include "tools/qvondem-host/ScanRun.h"

#include <chrono>

#include "tools/qvondem-host/EventNames.h"

namespace {

bool IsFinal(uint32_t state) {
  return state == TASK_STATE_DONE || state == TASK_STATE_ABORTED || state == TASK_STATE_FAILED;
}

}  // namespace

const char* SignalName(int signal) {
  switch (signal) {
    case 2: return "SIGINT";
    case 13: return "SIGPIPE";
    case 15: return "SIGTERM";
    default: return "a signal";
  }
}

RunEnd DriveScan(RGCTaskHost& host, RGCTaskInstance* instance, ToolSink& sink, Console& console,
                 const ScanOptions& options, KeyInput& keys) {
  RunEnd end;
  const bool hasDeadline = options.timeoutSeconds != 0;
  // With timeoutSeconds 0 this moment has passed at once, so it counts only together with
  // hasDeadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool stopAsked = false;
  bool resumeWhenPaused = false;
  std::chrono::steady_clock::time_point stopDeadline;
  // Callers test stopAsked first: a second call would replace the reason and move stopDeadline
  // further out.
  auto askStop = [&](const std::string& reason) {
    stopAsked = true;
    end.stopReason = reason;
    stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopBoundSeconds);
    host.Stop(instance);
  };
  bool over = false;
  while (!over) {
    sink.Wait(50);
    sink.ShowDueLines();
    for (uint32_t state : sink.NewStates()) {
      if (IsFinal(state)) {
        over = true;
        end.finalState = state;
        end.failed = state == TASK_STATE_FAILED;
      }
      // Undoes, once, a pause the sink requested; a pause from the p key lasts until r.
      if (state == TASK_STATE_PAUSED && resumeWhenPaused) {
        resumeWhenPaused = false;
        host.Resume(instance);
      }
    }
    if (over) break;

    switch (sink.TakeRequest()) {
      case ToolSink::Stop:
        if (!stopAsked) askStop("stopped after " + std::to_string(options.stopAfterObjects) + " objects");
        sink.RequestDone();
        break;
      case ToolSink::Pause:
        resumeWhenPaused = true;
        host.Pause(instance);
        sink.RequestDone();
        break;
      case ToolSink::None:
        break;
    }

    int key = console.Live() ? keys.Poll(0) : -1;
    if (InterruptRequested() && !stopAsked) {
      console.Line(std::string("stopping (") + SignalName(InterruptSignal()) + ")");
      askStop(std::string("interrupted by ") + SignalName(InterruptSignal()));
    } else if ((key == 'q' || key == 'Q') && !stopAsked) {
      console.Line("stopping");
      askStop("stopped by the q key");
    } else if (key == 'p' || key == 'P') {
      host.Pause(instance);
    } else if (key == 'r' || key == 'R') {
      host.Resume(instance);
    }

    const auto now = std::chrono::steady_clock::now();
    // Leaves finalState at 0 unless a final state came before.
    if (stopAsked && now > stopDeadline) {
      end.timedOut = true;
      break;
    }
    // With a time-out of 60 s the stop is asked for after 60 s, and the loop goes on for up to 5 s
    // more to receive the final state.
    if (!stopAsked && hasDeadline && now > deadline) {
      console.Line("time-out: stopping the scan");
      end.timedOut = true;
      askStop("time-out after " + std::to_string(options.timeoutSeconds) + " s");
    }
  }
  return end;
}
