// What the Win32 control routine needs from the Win32 console.
#pragma once

namespace direvive::win32 {

// From now on nothing more reaches the screen. Called when a control event
// arrives, before the clean-up: a find shown after the clean-up had closed
// the log would be missing from it. Waits for a write in progress.
void endConsoleOutput();

}  // namespace direvive::win32
