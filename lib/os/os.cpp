#include "lib/os/os.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace os {

namespace {

#ifdef _WIN32

std::string narrow(const wchar_t* wide, int length) {
  if (length == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
  return out;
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

// Runs on a thread the system creates for each console event. Ctrl+C and
// Ctrl+Break stand for the interrupt; closing the window, logoff and shutdown
// for the termination. For those three the system ends the process as soon
// as this handler returns, so it never returns: the main thread, woken by the
// event, ends the process with status 0 first.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stop_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stop_event);
      for (;;) Sleep(INFINITE);
    default:
      return FALSE;
  }
}

#else

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The handler only writes one byte into a pipe that the main thread reads.
// The pipe is non-blocking: once one wake-up is pending, further signals are
// absorbed without blocking the thread they interrupt.
int stop_pipe[2] = {-1, -1};
volatile std::sig_atomic_t stop_seen = 0;

extern "C" void on_stop_signal(int) {
  int saved = errno;
  stop_seen = 1;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

#endif

}  // namespace

#ifdef _WIN32

void init_process() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void enable_keepalive(asio::ip::tcp::socket& socket, int idle_seconds) {
  tcp_keepalive settings{};
  settings.onoff = 1;
  settings.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000;
  settings.keepaliveinterval = static_cast<ULONG>(idle_seconds) * 1000;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
           &returned, nullptr, nullptr);
}

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> args;
  const wchar_t* line = GetCommandLineW();
  // A command line of blanks only names no program at all; CommandLineToArgvW
  // would substitute the executable path, so it is answered here.
  bool blank = true;
  for (const wchar_t* p = line; p && *p; ++p) {
    if (*p != L' ' && *p != L'\t') {
      blank = false;
      break;
    }
  }
  if (blank) return args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(line, &count);
  if (!wide) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
  LocalFree(wide);
  return args;
}

std::optional<std::string> env_utf8(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  return narrow(value.data(), static_cast<int>(length));
}

void write_stdout(std::string_view bytes) { write_fd(1, bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, bytes); }

void fast_exit(int status) { ExitProcess(static_cast<UINT>(status)); }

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

void prepare_listener(asio::ip::tcp::acceptor& acceptor) {
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

bool is_aborted_accept(const std::error_code& ec) {
  return ec.value() == WSAECONNABORTED || ec.value() == WSAECONNRESET;
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return ec.value() == WSAEMFILE || ec.value() == WSAENOBUFS ||
         ec.value() == ERROR_NOT_ENOUGH_MEMORY || ec.value() == ERROR_OUTOFMEMORY;
}

void subscribe_stop_signals() {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop_signal() { WaitForSingleObject(stop_event, INFINITE); }

#else

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

void enable_keepalive(asio::ip::tcp::socket& socket, int idle_seconds) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle_seconds, sizeof idle_seconds);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void write_stdout(std::string_view bytes) { write_fd(1, bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, bytes); }

void fast_exit(int status) { ::_exit(status); }

bool local_time(std::int64_t unix_seconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void prepare_listener(asio::ip::tcp::acceptor& acceptor) {
  acceptor.set_option(asio::socket_base::reuse_address(true));
}

bool is_aborted_accept(const std::error_code& ec) {
  return ec.value() == ECONNABORTED || ec.value() == ECONNRESET || ec.value() == EPROTO;
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

void subscribe_stop_signals() {
  if (::pipe(stop_pipe) != 0) return;
  ::fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void wait_for_stop_signal() {
  char byte;
  while (!stop_seen) {
    ssize_t n = ::read(stop_pipe[0], &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    // The pipe could not be made: poll the flag the handler sets.
    ::usleep(10000);
  }
}

#endif

}  // namespace os
