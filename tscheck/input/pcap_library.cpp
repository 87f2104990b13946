// Input layer: see pcap_library.h.
#include "pcap_library.h"

#include <dlfcn.h>

namespace {

// Tried in this order, and the first name that loads wins: Debian's soname, then upstream's, then
// the unversioned link that development packages install.
constexpr const char *PCAP_SONAMES[] = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};

template <typename F> bool symbol(void *handle, const char *name, F &f)
{
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

}  // namespace

bool pcap_library_load(pcap_library &lib, char *why, std::size_t why_size)
{
    // Only success is remembered: a call after a failure searches again.
    if (lib.loaded)
        return true;
    void *handle = nullptr;
    for (const char *name : PCAP_SONAMES)
        if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)))
            break;
    if (!handle) {
        std::snprintf(why, why_size, "libpcap cannot be loaded (apt-get install libpcap0.8)");
        return false;
    }
    // The chain stops at the first missing symbol, leaving the pointers after it unassigned, so
    // the pointers are complete only when loaded is true. The handle stays open because they point
    // into the library.
    lib.loaded = symbol(handle, "pcap_fopen_offline_with_tstamp_precision", lib.fopen_offline) &&
                 symbol(handle, "pcap_next_ex", lib.next_ex) && symbol(handle, "pcap_datalink", lib.datalink) &&
                 symbol(handle, "pcap_geterr", lib.geterr) && symbol(handle, "pcap_close", lib.close);
    if (!lib.loaded)
        std::snprintf(why, why_size, "libpcap has not the functions of version 1.5 or later");
    return lib.loaded;
}
