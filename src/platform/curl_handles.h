// Owned libcurl handles.
#pragma once

#include <curl/curl.h>

#include "platform/unique_c_ptr.h"

namespace bexlor::platform {

using CurlEasy = UniqueCPtr<CURL, curl_easy_cleanup>;
using CurlMulti = UniqueCPtr<CURLM, curl_multi_cleanup>;
using CurlList = UniqueCPtr<curl_slist, curl_slist_free_all>;
using CurlUrl = UniqueCPtr<CURLU, curl_url_cleanup>;
/// Text that libcurl allocated for the caller.
using CurlText = UniqueCPtr<char, curl_free>;

}  // namespace bexlor::platform
