// libcurl, opened at its first use (util/dynlib.h).
#pragma once
#include <curl/curl.h>

#include "util/dynlib.h"

namespace corvane::net::http_client {

#define CORVANE_CURL_API(X)                                                                    \
  X(global_init, curl_global_init) X(easy_init, curl_easy_init) X(easy_cleanup, curl_easy_cleanup) \
  X(easy_setopt, curl_easy_setopt) X(easy_perform, curl_easy_perform)                          \
  X(easy_getinfo, curl_easy_getinfo) X(easy_strerror, curl_easy_strerror)                      \
  X(slist_append, curl_slist_append) X(slist_free_all, curl_slist_free_all) X(url, curl_url)   \
  X(url_cleanup, curl_url_cleanup) X(url_set, curl_url_set) X(url_get, curl_url_get) X(free, curl_free)
CORVANE_DYNLIB_API(CurlApi, CORVANE_CURL_API)

// The library, initialised once ("HTTP client library not available (...)" without it).
Result<const CurlApi*> LoadCurlApi();

}  // namespace corvane::net::http_client
