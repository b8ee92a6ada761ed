// Process signals of the server: the asynchronous signals are blocked in every thread (main
// blocks them before the server starts any thread) and taken by one task with sigwait, so
// none of them ends the process by itself. Fault signals and SIGPROF keep their default handling.
#include "frame/signals.h"

#include <pthread.h>
#include <signal.h>

#include "frame/server.h"
#include "pub/format.h"

namespace tavmira::frame {

namespace {

// Signals left out of the blocked set. SIGKILL and SIGSTOP cannot be blocked at all, and a fault
// signal raised by a thread's own instruction must not be blocked, since the result is then
// undefined.
bool Excluded(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGPROF:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

}  // namespace

sigset_t ServerSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Covers the standard signals 1 to 31; the real-time signals above them stay out of the set and
  // keep their handling.
  for (int sig = 1; sig < 32; sig++)
    if (!Excluded(sig)) sigaddset(&set, sig);
  return set;
}

// Changes the mask of the calling thread only. Threads started later inherit it, but those already
// running do not, and an unblocked thread could be given the signal instead of the waiting task.
void BlockServerSignals() {
  sigset_t set = ServerSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    // A number without a text of its own keeps its value: 40 gives "signal 40".
    default:
      return "signal " + std::to_string(sig);
  }
}

// A second call while the task runs does nothing. The flag is cleared before the thread starts, or
// a task started after closeSignal() would leave its loop at the first signal.
void TavmiraServer::initSignal() {
  if (sigTask_.joinable()) return;
  sigClosing_ = false;
  sigTask_ = std::jthread([this](std::stop_token st) { signalLoop(st); });
}

void TavmiraServer::closeSignal() {
  if (!sigTask_.joinable()) return;
  // Set before the signal is sent: a task woken first could still read false and go back to
  // waiting, and the join would hang.
  sigClosing_ = true;
  // SIGURG is in the set and silent: it wakes the task, which then sees the flag.
  pthread_kill(sigTask_.native_handle(), SIGURG);
  sigTask_.join();
  sigTask_ = std::jthread();
}

// Waits for one signal at a time and runs its action on this thread, so a signal that comes
// meanwhile stays pending until the action returns.
void TavmiraServer::signalLoop(std::stop_token st) {
  sigset_t set = ServerSignals();
  // sigwait needs its signals blocked in the waiting thread; blocking them here keeps that true
  // whatever mask was inherited.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!st.stop_requested()) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Tested before the action, so that a signal taken during closing starts no exit or restart.
    if (sigClosing_) break;
    switch (sig) {
      case SIGQUIT:
      case SIGTERM:
        (void)Exit();
        break;
      case SIGHUP:
      case SIGCONT:
        (void)Restart();
        break;
      case SIGTSTP:
        (void)StopServer();
        break;
      // The rest, SIGINT included, have no action and are only logged below.
      default:
        break;
    }
    // Closing may have begun while the action ran.
    if (sigClosing_) break;
    if (sig != SIGURG) Log().Info("system Signal [%s]", SignalText(sig));
  }
}

}  // namespace tavmira::frame
