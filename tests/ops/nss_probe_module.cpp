// A name-service module for tests/ops/test_host_lookup.py. It knows one
// name, module-only.test, as 127.0.0.1; nsswitch.conf reaches it as
// "sidecarprobe". A binary that consults it resolves that name, and one that
// keeps to /etc/hosts and DNS refuses it.
#include <arpa/inet.h>
#include <netdb.h>
#include <nss.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" nss_status _nss_sidecarprobe_gethostbyname2_r(const char* name, int af, hostent* result,
                                                         char* buffer, std::size_t buflen,
                                                         int* errnop, int* h_errnop) {
  if (af != AF_INET || std::strcmp(name, "module-only.test") != 0) {
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  // The caller's buffer holds everything the result points to: the address
  // list (one address, then null), the empty alias list, the address and
  // the name.
  struct Layout {
    char* addresses[2];
    char* aliases[1];
    in_addr address;
  };
  std::size_t name_size = std::strlen(name) + 1;
  std::size_t misalign = reinterpret_cast<std::size_t>(buffer) % alignof(Layout);
  std::size_t skip = misalign ? alignof(Layout) - misalign : 0;
  if (buflen < skip + sizeof(Layout) + name_size) {
    *errnop = ERANGE;
    *h_errnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
  }
  auto* layout = reinterpret_cast<Layout*>(buffer + skip);
  char* name_copy = buffer + skip + sizeof(Layout);
  std::memcpy(name_copy, name, name_size);
  layout->address.s_addr = htonl(INADDR_LOOPBACK);
  layout->addresses[0] = reinterpret_cast<char*>(&layout->address);
  layout->addresses[1] = nullptr;
  layout->aliases[0] = nullptr;
  result->h_name = name_copy;
  result->h_aliases = layout->aliases;
  result->h_addrtype = AF_INET;
  result->h_length = sizeof(in_addr);
  result->h_addr_list = layout->addresses;
  return NSS_STATUS_SUCCESS;
}
