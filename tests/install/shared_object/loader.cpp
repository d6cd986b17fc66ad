// Loads the plugin with dlopen, as an interpreter loads an extension, and calls it.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* handle = dlopen(PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("dlopen failed: %s\n", dlerror());
    return 2;
  }
  using sum_fn = double (*)(int);
  auto sum = reinterpret_cast<sum_fn>(dlsym(handle, "qelcuda_plugin_sum"));
  if (sum == nullptr) {
    std::printf("dlsym failed: %s\n", dlerror());
    return 2;
  }
  const double s = sum(1000);
  std::printf("plugin: sum of 1..1000 on the device: %.0f\n", s);
  // Left loaded, as an interpreter leaves its extensions: the runtime's worker threads run
  // the library's code until the process ends.
  return s == 500500.0 ? 0 : 1;
}
