#pragma once

// Owners of libcurl's C handles. Internal to the HTTP client: curl's header stays out of the
// public one.

#include <curl/curl.h>

#include <string>

#include "platform/core/c_handle.h"

namespace platform::http_client {

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using ShareHandle = CHandle<CURLSH, curl_share_cleanup>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;
using UrlHandle = CHandle<CURLU, curl_url_cleanup>;
using CurlText = CHandle<char, curl_free>;

// Appends one header line. curl_slist_append gives the grown list's head, or null and leaves the
// list as it was, so the owner changes hands only on success.
inline bool append_line(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) {
        return false;
    }
    (void)list.release();
    list.reset(head);
    return true;
}

// One part of a parsed URL; empty text when the URL lacks it.
inline std::string url_part(CURLU* url, CURLUPart which, unsigned int flags) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) {
        return {};
    }
    CurlText owned(raw);
    return owned ? std::string(owned.get()) : std::string();
}

} // namespace platform::http_client
