#include <windows.h>

#include <atomic>

#include "platform/control_routine.h"
#include "platform/system.h"

namespace direvive {
namespace {

// The system calls the routine without a context pointer.
std::atomic<ControlRoutine*> registeredRoutine{nullptr};

// Runs on a thread the system starts for the event, while the main thread
// goes on. FALSE passes the event on to the default handling, which ends
// the process.
BOOL WINAPI onControlEvent(DWORD event) {
  ControlRoutine* routine = registeredRoutine.load();
  return routine != nullptr && routine->onEvent(event) ? TRUE : FALSE;
}

class Win32ControlEvents final : public ControlRoutine {
 public:
  Win32ControlEvents() {
    registeredRoutine.store(this);
    ::SetConsoleCtrlHandler(&onControlEvent, TRUE);
  }

  ~Win32ControlEvents() override {
    ::SetConsoleCtrlHandler(&onControlEvent, FALSE);
    registeredRoutine.store(nullptr);
  }
};

}  // namespace

// The system calls the handler on a thread of its own: none to start here.
std::unique_ptr<ControlEvents> makeControlEvents(std::string*) { return std::make_unique<Win32ControlEvents>(); }

}  // namespace direvive
