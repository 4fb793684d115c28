#include "lib/os/os.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <windows.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <csignal>
#ifdef __GLIBC__
#include <nss.h>
#include <sys/auxv.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace os {

namespace {

#ifdef _WIN32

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

#else

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A stop signal that comes before serving starts is only noted; once
// serving has begun, the handler ends the process itself. Both flags are
// lock-free, so safe in a handler, and either the handler sees that serving
// has begun or serve_until_stopped sees the signal.
std::atomic<bool> stop_seen{false};
std::atomic<bool> exit_on_stop{false};

extern "C" void on_stop_signal(int) {
  stop_seen.store(true);
  if (exit_on_stop.load()) ::_exit(0);
}

#endif

}  // namespace

#ifdef _WIN32

void init_process() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void prepare_accepted(asio::ip::tcp::socket::native_handle_type socket, int idle_seconds) {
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
void prepare_listener(asio::ip::tcp::acceptor& acceptor, int) {
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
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

#else

void init_process() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Blocks of 256 KiB and more (a request head near its 1 MiB limit) come
  // from the system and go back to it when freed. Left to itself the
  // allocator raises that bar after the first such block is freed, and
  // then keeps up to twice the largest one at the top of each thread's
  // heap for as long as the process runs.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A statically linked binary (no program interpreter, so no AT_BASE)
  // looks up host names with the "files" and "dns" services built into it,
  // but loads any other service that nsswitch.conf names (myhostname, mdns,
  // resolve) from the system, where it belongs to the system's C library:
  // one of another version crashed the binary (Debian 13 with myhostname).
  // Host names in -listen then come from /etc/hosts and DNS alone, and a
  // name that only such a service knows is refused with a lookup error.
  if (getauxval(AT_BASE) == 0) __nss_configure_lookup("hosts", "files dns");
#endif
}

bool send_now(int socket, const char* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  while (sent < size) {
    ssize_t n = ::send(socket, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Accepted sockets inherit these from the listener on Linux, which saves
// four system calls per connection.
void prepare_accepted(asio::ip::tcp::socket::native_handle_type, int) {}

int accept_now(int listener, std::error_code& ec) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, asio::error::get_system_category());
    return -1;
  }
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

void prepare_listener(asio::ip::tcp::acceptor& acceptor, int keepalive_idle_seconds) {
  std::error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  int fd = acceptor.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
               sizeof keepalive_idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_idle_seconds,
               sizeof keepalive_idle_seconds);
}

// Failures that concern only the connection being accepted: the peer reset
// or aborted it while it waited in the listen queue, or accept passed on an
// error that was already pending on the new connection, which accept(2)
// says to treat like "try again" for TCP (ENETDOWN, EPROTO, ENOPROTOOPT,
// EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH). The listener
// itself fails with other codes (EBADF, EINVAL, ENOTSOCK, ...).
bool is_aborted_accept(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

void subscribe_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Serving takes the main thread, so the process has no thread that only
// waits: the system call of every socket then finds a descriptor table of
// one thread, which it may use without taking a reference. A signal that
// came before serving started ends the process here; later ones end it
// from the handler.
void serve_until_stopped(const std::function<void()>& serve) {
  exit_on_stop.store(true);
  if (stop_seen.load()) fast_exit(0);
  serve();
  // Serving does not return; if it did, the next stop signal still ends
  // the process.
  for (;;) ::pause();
}

// A new thread takes its signal mask from the thread that creates it, so
// the stop signals are blocked here just while the thread is made. Without
// that, a signal could land on the new thread before its runtime has set it
// up (the sanitizer builds then warn about an unknown stack).
std::thread start_thread(std::function<void()> body) {
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::move(body));
}

#endif

std::string message_in_line(const std::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace os
