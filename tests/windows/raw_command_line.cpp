// Starts a program with a command line exactly as given, as Explorer or
// cmd does, rather than one built from an argument list (which quotes
// each argument anew): DIREVIVE_RAW_COMMAND_LINE is the whole line,
// program included. DIREVIVE_DRIVE_FOLDERS, folders separated by "|",
// become the current folder of their drives ("=Q:"), as cmd records them
// after "cd /d". Standard handles pass on; the program's exit status is
// this one's.
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

}  // namespace

int main() {
  std::wstring line = variable(L"DIREVIVE_RAW_COMMAND_LINE");
  if (line.empty()) return 125;
  const std::wstring folders = variable(L"DIREVIVE_DRIVE_FOLDERS");
  for (std::size_t at = 0; at < folders.size();) {
    std::size_t end = folders.find(L'|', at);
    if (end == std::wstring::npos) end = folders.size();
    const std::wstring folder = folders.substr(at, end - at);
    if (folder.size() >= 2 && folder[1] == L':') {
      ::SetEnvironmentVariableW((L"=" + folder.substr(0, 2)).c_str(), folder.c_str());
    }
    at = end + 1;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* targets[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    *targets[i] = ::GetStdHandle(streams[i]);
    ::SetHandleInformation(*targets[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 126;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 127;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
