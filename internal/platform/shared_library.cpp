/*
 * Loads a library by soname and resolves the symbols that Bind asks for.
 */
#include "internal/platform/shared_library.h"

#include <dlfcn.h>

namespace torvelin::platform {

base::Result<SharedLibrary> SharedLibrary::Open(std::string soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror forgets its message once read, so it is called once and kept.
    const char* why = dlerror();
    return std::unexpected(base::Errorf("cannot load {}: {}", soname, why ? why : "unknown"));
  }
  return SharedLibrary(std::move(soname), handle);
}

void* SharedLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace torvelin::platform
