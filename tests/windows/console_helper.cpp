// Helper of the Wine smoke test: does from inside Wine what the test cannot
// do from the Unix side. Not part of the sidecar.
//
//   console-helper event NAME CODE
//       Delivers console control event CODE (0 Ctrl+C, 1 Ctrl+Break, 2 close,
//       5 logoff, 6 shutdown) to the one running process whose image is NAME,
//       the way the console does it: a new thread in that process starting at
//       kernelbase!CtrlRoutine with the event code as its argument.
//   console-helper spawn EXE
//       Starts EXE with standard input's bytes (UTF-8) as its whole command
//       line, sharing standard output and error, and ends with its status
//       (4 for one above 255, which it prints). A child still running after
//       60 s is ended with status 99.
//   console-helper argv
//       Writes what CommandLineToArgvW makes of standard input's bytes
//       (UTF-8): each argument in UTF-8 followed by a NUL byte.
//   console-helper idle
//       Waits 60 s with no console handler of its own, then ends with 99.
//
// Exit status 0 on success, 3 for a usage or system error (with a line on
// standard error).
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kChildWaitMs = 60000;

int fail(const char* what) {
  std::fprintf(stderr, "console-helper: %s (error %lu)\n", what, GetLastError());
  return 3;
}

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* wide) {
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

std::string read_stdin() {
  std::string data;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

bool write_stdout(const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
                   &written, nullptr) &&
         written == bytes.size();
}

DWORD find_process(const std::wstring& image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  int matches = 0;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) {
      found = entry.th32ProcessID;
      ++matches;
    }
  }
  CloseHandle(snapshot);
  return matches == 1 ? found : 0;
}

BYTE* module_base(DWORD pid, const wchar_t* module) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BYTE* base = nullptr;
  for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szModule, module) == 0) base = entry.modBaseAddr;
  }
  CloseHandle(snapshot);
  return base;
}

int deliver_event(const std::wstring& image, DWORD code) {
  DWORD pid = find_process(image);
  if (pid == 0) return fail("no single process with that image name");
  // kernelbase need not sit at the same address in both processes: the
  // routine is found at the same offset from the target's kernelbase.
  HMODULE local = GetModuleHandleW(L"kernelbase.dll");
  auto* routine = local ? reinterpret_cast<BYTE*>(GetProcAddress(local, "CtrlRoutine")) : nullptr;
  BYTE* remote = module_base(pid, L"kernelbase.dll");
  if (!routine || !remote) return fail("kernelbase!CtrlRoutine not found");
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE,
                               FALSE, pid);
  if (!process) return fail("OpenProcess");
  auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(remote + (routine - reinterpret_cast<BYTE*>(local))));
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, start,
                                     reinterpret_cast<void*>(static_cast<ULONG_PTR>(code)), 0,
                                     nullptr);
  if (!thread) return fail("CreateRemoteThread");
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}

int spawn(const std::wstring& exe) {
  std::wstring line = widen(read_stdin());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child)) {
    return fail("CreateProcessW");
  }
  CloseHandle(child.hThread);
  DWORD status = 99;
  if (WaitForSingleObject(child.hProcess, kChildWaitMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(child.hProcess, &status);
  } else {
    TerminateProcess(child.hProcess, 99);
  }
  CloseHandle(child.hProcess);
  if (status > 255) {
    // An NTSTATUS (a crash, or Wine failing to start the process) would be
    // cut to its low byte and pass for one of the program's own statuses.
    std::fprintf(stderr, "console-helper: child ended with status 0x%08lX\n", status);
    return 4;
  }
  return static_cast<int>(status);
}

int split(const std::string& line) {
  std::wstring wide = widen(line);
  int count = 0;
  wchar_t** args = CommandLineToArgvW(wide.c_str(), &count);
  if (!args) return fail("CommandLineToArgvW");
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += narrow(args[i]);
    out.push_back('\0');
  }
  LocalFree(args);
  return write_stdout(out) ? 0 : fail("write");
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return fail("CommandLineToArgvW");
  std::vector<std::wstring> args(wide, wide + count);
  LocalFree(wide);

  if (args.size() == 4 && args[1] == L"event") {
    return deliver_event(args[2], static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10)));
  }
  if (args.size() == 3 && args[1] == L"spawn") return spawn(args[2]);
  if (args.size() == 2 && args[1] == L"argv") return split(read_stdin());
  if (args.size() == 2 && args[1] == L"idle") {
    Sleep(kChildWaitMs);
    return 99;
  }
  std::fprintf(stderr, "usage: console-helper event NAME CODE | spawn EXE | argv | idle\n");
  return 3;
}
