#pragma once
// libcurl, brought into the process by the first HTTPS request rather than at start. Only the
// update check makes such requests; linked, libcurl and the TLS, Kerberos, LDAP and SSH libraries
// it needs map about 4 MB into every process, the idle daemon's included.

#include <curl/curl.h>

#include "internal/base/error.h"

namespace torvelin::update {

// The libcurl calls the HTTPS client makes, with the types the header declares.
struct CurlLibrary {
  decltype(&::curl_easy_init) EasyInit = nullptr;
  decltype(&::curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&::curl_easy_setopt) EasySetopt = nullptr;
  decltype(&::curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&::curl_multi_init) MultiInit = nullptr;
  decltype(&::curl_multi_cleanup) MultiCleanup = nullptr;
  decltype(&::curl_multi_add_handle) MultiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) MultiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) MultiPerform = nullptr;
  decltype(&::curl_multi_poll) MultiPoll = nullptr;
  decltype(&::curl_multi_wakeup) MultiWakeup = nullptr;
  decltype(&::curl_multi_info_read) MultiInfoRead = nullptr;
  decltype(&::curl_slist_append) SlistAppend = nullptr;
  decltype(&::curl_slist_free_all) SlistFreeAll = nullptr;
};

// libcurl's calls, its global set-up done. The first call loads the library; it stays loaded for
// the life of the process, and a failure to load (no library, a call missing) is kept as well.
base::Result<const CurlLibrary*> Curl();

}  // namespace torvelin::update
