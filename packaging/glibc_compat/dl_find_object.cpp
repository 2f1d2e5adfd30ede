// _dl_find_object for binaries that must run on glibc older than 2.35.
//
// GCC 12's static unwinder (libgcc_eh.a, linked by -static-libgcc) was built against
// glibc 2.36 and looks up the unwind tables of a code address with _dl_find_object, new in
// glibc 2.35. Lambda's runtimes have glibc 2.34, where a binary needing
// _dl_find_object@GLIBC_2.35 does not even start. This definition, linked into the
// executable, satisfies the unwinder's reference at link time, so no dynamic reference to
// glibc's remains. It answers from dl_iterate_phdr (glibc 2.2.4), as libgcc itself did
// before glibc 2.35: the loaded object whose PT_LOAD segments hold the address, and its
// PT_GNU_EH_FRAME segment.
//
// Safe to call from any thread (dl_iterate_phdr holds the loader's lock while it runs).
// Returns 0 and fills *result when an object holds `address`, else -1.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#ifdef DLFO_EH_SEGMENT_TYPE  // glibc's headers know _dl_find_object: libgcc may use it
#if DLFO_STRUCT_HAS_EH_DBASE || DLFO_STRUCT_HAS_EH_COUNT
#error "this architecture's dl_find_object has fields not filled here"
#endif

namespace {

struct Search {
  uintptr_t address;
  dl_find_object* result;
};

int visitObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  uintptr_t lowest = UINTPTR_MAX, highest = 0;
  const ElfW(Phdr)* ehSegment = nullptr;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      uintptr_t end = start + ph.p_memsz;
      if (start < lowest) lowest = start;
      if (end > highest) highest = end;
      if (search->address >= start && search->address < end) holds = true;
    } else if (ph.p_type == DLFO_EH_SEGMENT_TYPE) {
      ehSegment = &ph;
    }
  }
  if (!holds) return 0;
  dl_find_object* r = search->result;
  std::memset(r, 0, sizeof(*r));
  r->dlfo_map_start = reinterpret_cast<void*>(lowest);
  r->dlfo_map_end = reinterpret_cast<void*>(highest);
  r->dlfo_eh_frame = ehSegment ? reinterpret_cast<void*>(info->dlpi_addr + ehSegment->p_vaddr) : nullptr;
  return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<uintptr_t>(address), result};
  // dlfo_link_map stays null: the unwinder does not read it.
  return dl_iterate_phdr(visitObject, &search) != 0 ? 0 : -1;
}

#endif
