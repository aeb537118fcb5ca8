#pragma once
// A shared library opened while the program runs, for a dependency that few runs need: linked, it
// would be mapped (and relocated) in every process from the start, the idle daemon's included.

#include <string>

#include "internal/base/error.h"

namespace torvelin::platform {

class SharedLibrary {
 public:
  // Opens the library of soname ("libcurl.so.4") with every symbol bound now. It is never closed:
  // what it hands out (handles, callbacks, atexit work) may outlive any scope of ours.
  static base::Result<SharedLibrary> Open(std::string soname);

  // Sets fn to the library's function name; fails naming the library and the function when it
  // has none.
  template <class F>
  base::Error Bind(F*& fn, const char* name) const {
    void* sym = Symbol(name);
    if (sym == nullptr) return base::Errorf("{} has no {}", soname_, name);
    fn = reinterpret_cast<F*>(sym);
    return base::Error();
  }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void* Symbol(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace torvelin::platform
