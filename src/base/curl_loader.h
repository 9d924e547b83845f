#pragma once
// The libcurl functions the HTTP client uses, found at run time. The program
// does not link libcurl: loading it (and the thirty libraries it brings:
// TLS, Kerberos, LDAP, SSH, ...) would cost every start-up, including
// `--help`, most of its time. It is opened with dlopen on a background thread
// (StartHttpLoad) or by the first request, whichever comes first; the
// interactive program needs it only once its prompt is up.
//
// <curl/curl.h> is used here for its types and constants only; every call
// into libcurl goes through the table.

#include <curl/curl.h>

#include <memory>

#include "base/error.h"

namespace nimbrel {

struct CurlApi {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_reset) easyReset;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_pause) easyPause;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_multi_init) multiInit;
  decltype(&::curl_multi_cleanup) multiCleanup;
  decltype(&::curl_multi_setopt) multiSetopt;
  decltype(&::curl_multi_add_handle) multiAddHandle;
  decltype(&::curl_multi_remove_handle) multiRemoveHandle;
  decltype(&::curl_multi_perform) multiPerform;
  decltype(&::curl_multi_poll) multiPoll;
  decltype(&::curl_multi_wakeup) multiWakeup;
  decltype(&::curl_multi_info_read) multiInfoRead;
  decltype(&::curl_multi_strerror) multiStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_url_strerror) urlStrerror;
};

// Opens the library `soname`, resolves every function of the table and runs
// libcurl's global initialisation. Errors: "libcurl is not installed: <why>"
// when the library cannot be opened, "libcurl is too old: <why>" when a
// function is missing. The library stays loaded for the life of the process.
Result<std::unique_ptr<const CurlApi>> LoadCurl(const char* soname);

// The process's libcurl ("libcurl.so.4"). Blocks until the background load
// has finished (StartHttpLoad in base/http.h), or loads it on the calling
// thread when nobody started the load. Every caller gets the same result.
Result<const CurlApi*> Curl();

}  // namespace nimbrel
