#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/patient_mutex.h"
#include "platform/system.h"
#include "platform/terminal_text.h"
#include "platform/text_win32.h"

namespace direvive {
namespace {

// How long the control-event clean-up waits for a colour change in
// progress before it gives up restoring: the process ends either way.
constexpr std::chrono::milliseconds kRestorePatience{200};

// Older consoles take at most about 64 KiB per call.
constexpr DWORD kConsoleChunk = 16384;

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// Everything, through short writes; a failure ends the attempt, the scan
// goes on, and the error is answered (0 when all got out).
DWORD writeAll(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD asked = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle, bytes.data(), asked, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_HANDLE_DISK_FULL;
    bytes.remove_prefix(written);
  }
  return 0;
}

// NO_COLOR set and not empty: the user wants no colours. (An empty value
// reads back as no value at all.)
bool noColourWanted() {
  wchar_t value[2];
  return ::GetEnvironmentVariableW(L"NO_COLOR", value, 2) > 0;
}

class Win32Console final : public Console {
 public:
  Win32Console()
      : output_(::GetStdHandle(STD_OUTPUT_HANDLE)),
        input_(::GetStdHandle(STD_INPUT_HANDLE)),
        inputIsConsole_(isConsole(input_)),
        colours_(!noColourWanted()) {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (::GetConsoleScreenBufferInfo(output_, &information)) {
      startAttributes_ = information.wAttributes;
      haveStartAttributes_ = true;
    }
  }
  ~Win32Console() override { restore(); }

  // Text goes out from the main thread only; no lock is held while a write
  // may block, so the clean-up is never stuck behind an output nobody reads
  // or a console whose output is paused.
  void print(std::string_view text) override { write(output_, text); }

  void printLine(std::string_view text) override {
    line_.assign(text);
    line_ += "\r\n";
    // A console keeps nothing back; a file or pipe is flushed.
    if (write(output_, line_) == Sink::File) ::FlushFileBuffers(output_);
  }

  void printOverLine(std::string_view text) override { writeOverLine(text); }

  void printPrompt(std::string_view text) override {
    print(text);
    if (!inputIsConsole_ || isConsole(output_)) return;
    // The screen goes to a file, but a person at the console answers.
    consoleOutput_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (consoleOutput_ != INVALID_HANDLE_VALUE) write(consoleOutput_, text);
  }

  // The count, then the cursor put back where it was, so the next count or
  // "OK" is written over it; escape sequences are not the console's.
  void showProgress(std::string_view count) override {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (!::GetConsoleScreenBufferInfo(output_, &information)) return;
    const std::size_t column = static_cast<std::size_t>(information.dwCursorPosition.X);
    const std::size_t width = static_cast<std::size_t>(information.dwSize.X);
    const std::size_t shown = progressShown_;
    const bool fits = column + count.size() < width;
    line_.assign(fits ? count : std::string_view());
    if (line_.size() < shown) line_.append(shown - line_.size(), ' ');
    progressShown_ = fits ? count.size() : 0;
    if (line_.empty()) return;
    write(output_, line_);
    ::SetConsoleCursorPosition(output_, information.dwCursorPosition);
  }

  void endProgress() override { showProgress({}); }

  // On a console the name is shown so that it cannot act on it (a shell
  // may have left virtual terminal processing on); redirected, its bytes go
  // out as the other lines' do.
  void printReport(std::string_view lead, std::string_view name) override {
    report_.assign(lead);
    if (isConsole(output_)) {
      escapeForTerminal(name, shown_);
      report_ += shown_;
    } else {
      report_ += name;
    }
    writeOverLine(report_);
  }

  // Colours only ever change on a real console; redirected output stays
  // the plain text. After the clean-up of a control event nothing changes
  // the colour again: the process is about to end.
  // Light grey on black stands for the console's own colours as found at
  // the start: a console set to other colours keeps them.
  void setColour(int foreground, int background) override {
    if (foreground < 0 || foreground >= 16 || background < 0 || background >= 16 || !colours_) return;
    std::lock_guard lock(mutex_);
    if (restored_) return;
    WORD attributes = static_cast<WORD>(foreground + 16 * background);
    if (foreground == 7 && background == 0 && haveStartAttributes_) attributes = startAttributes_;
    if (::SetConsoleTextAttribute(output_, attributes)) colourChanged_ = true;
  }

  std::string pollKey() override {
    keyAsked_ = true;
    std::string answer = inputIsConsole_ ? readConsoleKey() : readPipedKey();
    if (!answer.empty()) discardTypedAhead();
    if (!answer.empty() && consoleOutput_ != INVALID_HANDLE_VALUE) {
      write(consoleOutput_, "\r\n");
      ::CloseHandle(consoleOutput_);
      consoleOutput_ = INVALID_HANDLE_VALUE;
    }
    return answer;
  }

  void printError(std::string_view text) override {
    std::string line(text);
    line += "\r\n";
    write(::GetStdHandle(STD_ERROR_HANDLE), line);
  }

  void printErrorNaming(std::string_view lead, std::string_view name, std::string_view tail) override {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    write(error, errorLineNaming(lead, name, tail, isConsole(error)));
  }

  std::string outputTrouble() override {
    const DWORD error = outputError_.load();
    return error == 0 ? std::string() : win32::errorText(error);
  }

  // After this no colour is set again: the process is about to end and the
  // console must stay as restored.
  void restore() override {
    restored_ = true;
    discardTypedAhead();
    if (!mutex_.tryLockWithin(kRestorePatience)) return;
    std::unique_lock lock(mutex_, std::adopt_lock);
    if (colourChanged_ && haveStartAttributes_) ::SetConsoleTextAttribute(output_, startAttributes_);
    colourChanged_ = false;
  }

  // The console's process list holds this process alone when the console
  // was made for it: no shell waits behind it, and the window goes when it
  // ends.
  bool windowClosesAtExit() override {
    DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) == 1;
  }

 private:
  // A line written over the current one. On a console the rest of the row
  // is cleared as well, in the console's own colours, as ESC [K does on a
  // terminal: progress marks to the right of a short line would stay.
  // Redirected, the line and its end go out in one write, as printLine's.
  void writeOverLine(std::string_view text) {
    if (!isConsole(output_)) {
      printLine(text);
      return;
    }
    write(output_, text);
    clearRestOfRow();
    write(output_, "\r\n");
  }

  void clearRestOfRow() {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (!::GetConsoleScreenBufferInfo(output_, &information)) return;
    const COORD cursor = information.dwCursorPosition;
    if (cursor.X >= information.dwSize.X) return;
    const DWORD rest = static_cast<DWORD>(information.dwSize.X - cursor.X);
    const WORD own = haveStartAttributes_ ? startAttributes_ : information.wAttributes;
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(output_, L' ', rest, cursor, &done);
    ::FillConsoleOutputAttribute(output_, own, rest, cursor, &done);
  }

  // Only what a run that asked for a key could have caused: keys typed
  // ahead of a short answer (--help) are meant for the shell and stay.
  void discardTypedAhead() {
    if (keyAsked_ && inputIsConsole_) ::FlushConsoleInputBuffer(input_);
  }

  // To a console as UTF-16, so every name shows as it is; when that fails
  // because the output is redirected, the ANSI code page bytes through a
  // plain write, as the 8-bit console calls would have produced them.
  // Which of the two applies is found out per call, by trying the console.
  enum class Sink { Console, File };
  Sink write(HANDLE handle, std::string_view text) {
    win32::toWide(text, wide_);
    std::wstring_view left = wide_;
    bool toConsole = false;
    while (!left.empty()) {
      DWORD written = 0;
      const DWORD asked = left.size() > kConsoleChunk ? kConsoleChunk : static_cast<DWORD>(left.size());
      if (!::WriteConsoleW(handle, left.data(), asked, &written, nullptr) || written == 0) break;
      toConsole = true;
      left.remove_prefix(written);
    }
    if (toConsole) return Sink::Console;
    win32::toAnsi(wide_, ansi_);
    const DWORD error = writeAll(handle, ansi_);
    DWORD none = 0;
    // Only the first failure is kept: the rest follow from it.
    if (error != 0 && handle == output_) outputError_.compare_exchange_strong(none, error);
    return Sink::File;
  }

  // Waits on the console input handle, then takes what is pending without
  // blocking, one event at a time up to the first that answers. Only a key
  // going down counts; a key with no character (Shift, Ctrl, arrows,
  // function keys) answers nothing.
  std::string readConsoleKey() {
    if (::WaitForSingleObject(input_, INFINITE) != WAIT_OBJECT_0) return "y";
    DWORD pending = 0;
    if (!::GetNumberOfConsoleInputEvents(input_, &pending)) return "y";
    for (; pending > 0; --pending) {
      INPUT_RECORD record{};
      DWORD got = 0;
      if (!::ReadConsoleInputW(input_, &record, 1, &got)) return "y";
      if (got == 0) break;
      if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
      const wchar_t character = record.Event.KeyEvent.uChar.UnicodeChar;
      if (character == 0) return "";
      std::string answer;
      win32::toUtf8(std::wstring_view(&character, 1), answer);
      return answer.empty() ? std::string(1, '?') : answer;
    }
    return "";
  }

  // Not a console (a file, a pipe, NUL): as on POSIX, the first byte
  // answers, NUL bytes are skipped, and the end of input answers "y" so
  // unattended runs finish.
  std::string readPipedKey() {
    char byte = 0;
    DWORD got = 0;
    if (!::ReadFile(input_, &byte, 1, &got, nullptr) || got == 0) return "y";
    return byte == '\0' ? std::string() : std::string(1, byte);
  }

  const HANDLE output_;
  const HANDLE input_;
  // Written from the main thread and the clean-up's.
  std::atomic<DWORD> outputError_{0};
  const bool inputIsConsole_;
  const bool colours_;
  std::atomic<bool> keyAsked_{false};
  WORD startAttributes_ = 0;
  bool haveStartAttributes_ = false;
  // Guards the colour state: the control-event clean-up restores it from its
  // own thread.
  PatientMutex mutex_;
  bool colourChanged_ = false;
  std::atomic<bool> restored_{false};
  std::string line_;
  std::string report_;
  std::string shown_;
  std::size_t progressShown_ = 0;  // characters of the count on the screen
  HANDLE consoleOutput_ = INVALID_HANDLE_VALUE;  // where the prompt was also shown
  std::wstring wide_;
  std::string ansi_;
};

}  // namespace

std::unique_ptr<Console> makeConsole() { return std::make_unique<Win32Console>(); }

}  // namespace direvive
