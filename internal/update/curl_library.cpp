/*
 * Opens libcurl at run time, fills a table of function pointers and runs libcurl's global set-up.
 * Curl is the way in: it calls Load once and hands every caller the same outcome, a pointer to the
 * table or the error.
 */
#include "internal/update/curl_library.h"

#include "internal/platform/shared_library.h"

namespace torvelin::update {
namespace {

base::Result<const CurlLibrary*> Load() {
  // The soname of libcurl's ABI (4 since 2006), not the development link libcurl.so.
  TV_ASSIGN_OR_RETURN(platform::SharedLibrary so, platform::SharedLibrary::Open("libcurl.so.4"));
  static CurlLibrary lib;
  decltype(&::curl_global_init) global_init = nullptr;
  // All the Bind calls run while the list is built, before the first check; the earliest error in
  // list order is returned.
  for (base::Error err : {
           so.Bind(lib.EasyInit, "curl_easy_init"),
           so.Bind(lib.EasyCleanup, "curl_easy_cleanup"),
           so.Bind(lib.EasySetopt, "curl_easy_setopt"),
           so.Bind(lib.EasyStrerror, "curl_easy_strerror"),
           so.Bind(lib.MultiInit, "curl_multi_init"),
           so.Bind(lib.MultiCleanup, "curl_multi_cleanup"),
           so.Bind(lib.MultiAddHandle, "curl_multi_add_handle"),
           so.Bind(lib.MultiRemoveHandle, "curl_multi_remove_handle"),
           so.Bind(lib.MultiPerform, "curl_multi_perform"),
           so.Bind(lib.MultiPoll, "curl_multi_poll"),
           so.Bind(lib.MultiWakeup, "curl_multi_wakeup"),
           so.Bind(lib.MultiInfoRead, "curl_multi_info_read"),
           so.Bind(lib.SlistAppend, "curl_slist_append"),
           so.Bind(lib.SlistFreeAll, "curl_slist_free_all"),
           so.Bind(global_init, "curl_global_init"),
       }) {
    if (err) return std::unexpected(err);
  }
  // This must succeed before any handle is made, so the table is given out only after it.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(base::NewError("libcurl.so.4: global set-up failed"));
  }
  return &lib;
}

}  // namespace

base::Result<const CurlLibrary*> Curl() {
  // A local static is initialised once even when threads race here.
  static const base::Result<const CurlLibrary*> kLoaded = Load();
  return kLoaded;
}

}  // namespace torvelin::update
