// The operating-system layer on Windows (os.hpp); os_linux.cpp is the same for Linux.
#include "lib/os/os.hpp"

// Winsock first: mstcpip.h takes its types from it.
// clang-format off
#include <winsock2.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <type_traits>

namespace os {

static_assert(std::is_same_v<SocketHandle, SOCKET>);

namespace {

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Splits a command line by the rules of CommandLineToArgvW. That function is
// not called: it lives in shell32, which brings user32 and gdi32 into the
// process, and Windows stops sending the logoff and shutdown console events
// to a process that has those two loaded.
//
// The program name ends at the next quote when it starts with one, otherwise
// at the first blank. In the other arguments 2n backslashes and a quote are n
// backslashes and an opening or closing quote; 2n+1 backslashes and a quote
// are n backslashes and a literal quote; other backslashes are literal; and
// in a run of quotes, every third one is a literal quote.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::wstring arg;
  std::size_t i = 0;
  const std::size_t end = line.size();
  if (i < end && line[i] == L'"') {
    for (++i; i < end && line[i] != L'"'; ++i) arg.push_back(line[i]);
    if (i < end) ++i;
  } else {
    for (; i < end && !is_blank(line[i]); ++i) arg.push_back(line[i]);
  }
  args.push_back(arg);
  while (i < end && is_blank(line[i])) ++i;
  if (i == end) return args;

  arg.clear();
  int quotes = 0;  // 1 inside a quoted stretch
  std::size_t backslashes = 0;
  while (i < end) {
    const wchar_t c = line[i];
    if (is_blank(c) && quotes == 0) {
      args.push_back(arg);
      arg.clear();
      backslashes = 0;
      while (i < end && is_blank(line[i])) ++i;
      if (i == end) return args;
    } else if (c == L'\\') {
      arg.push_back(c);
      ++backslashes;
      ++i;
    } else if (c == L'"') {
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back(L'"');
      }
      backslashes = 0;
      for (++i; i < end && line[i] == L'"'; ++i) {
        if (++quotes == 3) {
          arg.push_back(L'"');
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    } else {
      arg.push_back(c);
      backslashes = 0;
      ++i;
    }
  }
  args.push_back(arg);
  return args;
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned chunk = bytes.size() > 0x7fffffffu ? 0x7fffffffu : static_cast<unsigned>(bytes.size());
    int n = _write(fd, bytes.data(), chunk);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

HANDLE stop_event = nullptr;
std::atomic<bool> stop_seen{false};

// Runs on a thread the system creates for each console event. Ctrl+C and
// Ctrl+Break stand for the interrupt; closing the window, logoff and shutdown
// for the termination. For those three the system ends the process as soon
// as this handler returns, so it never returns: the main thread, woken by the
// event, ends the process with status 0 first. Any other event is declined,
// which leaves it to the next handler (in the end the system's default).
void wake_main_thread() {
  stop_seen.store(true);
  if (stop_event) SetEvent(stop_event);
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      wake_main_thread();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      wake_main_thread();
      for (;;) Sleep(INFINITE);
    default:
      return FALSE;
  }
}

}  // namespace

void init_process() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void heaps_made() {}

void prepare_name_lookup() {}

void prepare_accepted(SocketHandle socket, int idle_seconds) {
  BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000;
  settings.keepaliveinterval = static_cast<ULONG>(idle_seconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
           nullptr);
}

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> args;
  const wchar_t* line = GetCommandLineW();
  std::wstring_view view = line ? std::wstring_view(line) : std::wstring_view();
  // A command line of blanks only names no program at all, which main takes
  // as a program name with no arguments, as with an empty argv on POSIX.
  bool blank = true;
  for (wchar_t c : view) {
    if (!is_blank(c)) {
      blank = false;
      break;
    }
  }
  if (blank) return args;
  for (const std::wstring& arg : split_command_line(view)) args.push_back(narrow(arg));
  return args;
}

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  // The first call asks for the size; the value may change in between (it
  // is process-wide), so a value that no longer fits is asked for again.
  std::wstring value;
  for (int attempt = 0; attempt < 8; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Fits: the length without the terminator. Too small: the size needed.
    if (length < value.size()) return narrow(std::wstring_view(value.data(), length));
    value.assign(length, L'\0');
  }
  return std::string();
}

void write_stdout(std::string_view bytes) { write_fd(1, bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, bytes); }

// TerminateProcess, like _exit: ExitProcess would first notify every DLL of
// the process' end, and a DLL whose lock was held by one of the threads it
// has just stopped (a serving thread inside Winsock, say) can hang there.
void fast_exit(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

bool local_time(std::int64_t unix_seconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  return localtime_s(&out, &t) == 0;
}

void raise_open_files_limit() {}

unsigned usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  return 1;
}

// Windows has no TIME_WAIT problem to solve here, and its SO_REUSEADDR would
// let another process bind the same port: exclusive use instead.
void prepare_listener(SocketHandle listener, int) {
  BOOL on = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

// Failures that concern only the connection being accepted, never the
// listener. An overlapped accept reports them in two ways: as a Winsock code
// when AcceptEx fails at once (WSAECONNRESET: the peer ended the connection
// before it was accepted; WSAECONNABORTED), or as the system error that its
// completion carries, which is how a reset or abort arrives while the accept
// is pending: ERROR_NETNAME_DELETED (reset by the peer; Asio itself turns it
// into WSAECONNABORTED and starts a new accept) or ERROR_CONNECTION_ABORTED
// (the local stack dropped that connection). Wine completes the accept of a
// connection whose peer reset or closed it in the listen queue with
// ERROR_UNEXP_NET_ERR. A failure of the listening socket itself (closed, not
// listening, the network subsystem down) comes with other codes and stays
// fatal.
bool is_aborted_accept(const std::error_code& ec) {
  switch (ec.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_UNEXP_NET_ERR:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS ||
         ec.value() == ERROR_NOT_ENOUGH_MEMORY || ec.value() == ERROR_OUTOFMEMORY ||
         ec.value() == ERROR_NO_SYSTEM_RESOURCES;
}

// Until the handler is added, console events get the system's default
// handling, which ends the process.
void shut_at_stop(int) {}

void subscribe_stop_signals() {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Serving runs on a thread of its own: the main thread waits for the event
// that the console handler sets, and ends the process before the handler
// returns (see on_console_event).
void serve_until_stopped(const std::function<void()>& serve) {
  std::thread(serve).detach();
  if (!stop_event || WaitForSingleObject(stop_event, INFINITE) != WAIT_OBJECT_0) {
    // The event could not be made or waited on: poll the flag the handler sets.
    while (!stop_seen.load()) Sleep(10);
  }
  fast_exit(0);
}

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace os
