/*
 * Carries out one blocking HTTP exchange through libcurl on the calling thread. Send copies the
 * request into handle options, lets Collect gather the answer's body, and then reads status and
 * content type off the handle. An Error means that the exchange itself failed; an answer such as
 * 404 comes back as a normal HTTPResponse, so callers must look at its status.
 */
#include "service/api/v2/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace rowferry::service::api::v2 {
namespace {

// The once_flag makes concurrent first calls wait until the one initialisation has finished, so no
// handle is created before it.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this once per piece of the body, hence append. Returning a number other than size
// * count would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// "GET" -> "Get", as the operation word of a failed exchange.
std::string OperationWord(const std::string& method) {
    std::string word = method;
    for (size_t i = 1; i < word.size(); ++i) {
        word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
    }
    return word;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HTTPResponse> Send(const HTTPRequest& request, const std::string& shownURL) {
    GlobalInit();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error{OperationWord(request.method) + " \"" + shownURL + "\": no handle"};
    CURL* h = easy.get();

    curl_slist* raw = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would drop it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        raw = curl_slist_append(raw, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    raw = curl_slist_append(raw, "Expect:");
    // libcurl keeps only the pointer to this list, so the owner has to stay in scope until the
    // transfer has ended.
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    HTTPResponse response;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    if (request.body) {
        // The explicit size lets a body with NUL bytes go out whole. CURLOPT_POSTFIELDS does not
        // copy, so request.body must stay unchanged until curl_easy_perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    }
    // A body alone makes a POST; every other method is named.
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // The buffer holds the detailed message when libcurl wrote one; otherwise the general text
        // for the code is used.
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        return Error{OperationWord(request.method) + " \"" + shownURL + "\": " + reason};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* contentType = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType);
    // The string belongs to the handle and is copied before the handle goes away; it is null when
    // the answer had no Content-Type.
    if (contentType != nullptr) response.contentType = contentType;
    return response;
}

}  // namespace rowferry::service::api::v2
