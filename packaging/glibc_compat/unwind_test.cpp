// Exceptions in the statically linked layer binary: libgcc's unwinder finds unwind tables
// through our _dl_find_object (dl_find_object.cpp), so a fault there ends the extension at
// its first exception. Built and run for each layer architecture by build_layer.sh (arm64
// under qemu). Prints "unwind: ok" and exits 0, or names the failed check and exits 1.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "unwind: FAILED: %s\n", what);
    ++failures;
  }
}

[[gnu::noinline]] void throwDeep(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  throwDeep(depth - 1);
  asm volatile("");  // keep the frame: no tail call
}

int compareAndThrow(const void*, const void*) { throw std::runtime_error("from qsort"); }

bool caught(void (*fn)()) {
  try {
    fn();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

}  // namespace

int main() {
  // Our own frames.
  check(caught([] { throwDeep(20); }), "exception through 20 frames of the executable");
  // Thrown inside libstdc++ (linked in statically).
  check(caught([] { (void)std::vector<int>().at(1); }), "std::out_of_range from libstdc++");
  // Through a frame of libc.so.6: its unwind tables are found in another loaded object.
  check(caught([] {
          int v[4] = {4, 3, 2, 1};
          qsort(v, 4, sizeof(int), compareAndThrow);
        }),
        "exception through qsort in libc.so.6");
  // Many threads at once.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&ok] {
      for (int i = 0; i < 200; ++i)
        if (caught([] { throwDeep(5); })) ok.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  check(ok.load() == 8 * 200, "exceptions on 8 threads at once");

  // The lookup itself.
  dl_find_object here{}, inLibc{}, nowhere{};
  void* mainCode = reinterpret_cast<void*>(&throwDeep);
  check(_dl_find_object(mainCode, &here) == 0, "finds the executable");
  check(here.dlfo_map_start <= mainCode && mainCode < here.dlfo_map_end, "executable's range holds its code");
  check(here.dlfo_eh_frame != nullptr, "executable's PT_GNU_EH_FRAME");
  void* libcCode = dlsym(RTLD_DEFAULT, "write");
  check(libcCode != nullptr && _dl_find_object(libcCode, &inLibc) == 0, "finds libc.so.6");
  check(inLibc.dlfo_map_start != here.dlfo_map_start, "libc is another object");
  check(_dl_find_object(reinterpret_cast<void*>(16), &nowhere) == -1, "an unmapped address is not found");

  if (failures) return 1;
  std::printf("unwind: ok\n");
  return 0;
}
