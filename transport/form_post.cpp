#include "transport/form_post.hpp"

#include <curl/curl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/wait.hpp"

namespace toolkit {

namespace {

// ---- body ------------------------------------------------------------------

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-' || c == '~';
}

void append_escaped(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

// Text as its UTF-8 bytes, bytes unchanged, anything else as str() makes it.
void append_value(std::string& out, const py::handle& value) {
    PyObject* v = value.ptr();
    if (PyBytes_Check(v)) {
        append_escaped(out, {PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))});
    } else if (PyUnicode_Check(v)) {
        append_escaped(out, utf8_view(value));
    } else {
        py::str text(value);
        append_escaped(out, utf8_view(text));
    }
}

// ---- URL -------------------------------------------------------------------

[[noreturn]] void raise_url_error(const py::object& reason) {
    raise_python("urllib.error", "URLError", py::make_tuple(reason));
}

// What Python's HTTP client refuses in a host or path.
bool is_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// A URL with a control character or a blank, which would cut or change the
// request: refused with the error Python's HTTP client raises for it, found
// by that client's own checks of the host, the port and the path. Nothing is
// connected or sent.
[[noreturn]] void raise_control_character(const std::string& url) {
    py::str text = decode_utf8(url);
    py::object request = py::module_::import("urllib.request").attr("Request")(text);
    py::object connection =
        py::module_::import("http.client").attr("HTTPConnection")(request.attr("host"));
    connection.attr("putrequest")("POST", request.attr("selector"), py::arg("skip_host") = true,
                                  py::arg("skip_accept_encoding") = true);
    // That client takes blanks around a port number; libcurl is not given them.
    std::size_t at = 0;
    while (at < url.size() && !is_control(static_cast<unsigned char>(url[at]))) ++at;
    std::string message = "URL can't contain control characters. " +
                          std::string(py::repr(text)) + " (found at least " +
                          std::string(py::repr(py::str(url.substr(at, 1)))) + ")";
    raise_python("http.client", "InvalidURL", py::make_tuple(message));
}

// Refuses what urllib refuses before it connects: no scheme at all
// (ValueError), a scheme other than http and https, or no host.
// Returns the scheme in lower case.
std::string check_url(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.find('/') < colon) {
        raise_builtin(PyExc_ValueError,
                      "unknown url type: " + std::string(py::repr(py::str(url))));
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme != "http" && scheme != "https") raise_url_error(py::str("unknown url type: " + scheme));
    std::string_view rest(url);
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//" || rest.size() == 2 || rest.find_first_of("/?#", 2) == 2) {
        raise_url_error(py::str("no host given"));
    }
    for (unsigned char c : url) {
        if (is_control(c)) raise_control_character(url);
    }
    return scheme;
}

// ---- transfer --------------------------------------------------------------

// Redirects followed in one call, as urllib allows.
constexpr int kMaxRedirects = 10;

// The reply as it arrives: the last response's status line and header
// block, and the body. Filled by libcurl's callbacks without the lock; the
// body is the one copy of it that the call keeps.
struct Reply {
    std::string status_line;
    std::string headers;
    std::string body;
    bool out_of_memory = false;  // a callback could not store what came
};

// The Content-Length value of a header line, or -1.
long long content_length(std::string_view line) {
    static constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size()) return -1;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return -1;
    }
    std::size_t at = line.find_first_not_of(" \t", kName.size());
    long long value = 0;
    bool digits = false;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        if (value > (LLONG_MAX - 9) / 10) return -1;
        value = value * 10 + (line[at] - '0');
        digits = true;
    }
    return digits ? value : -1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    try {
        reply->body.append(data, size * count);  // grows geometrically
    } catch (const std::exception&) {
        reply->out_of_memory = true;
        return 0;  // ends the transfer
    }
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * count);
    try {
        if (line.substr(0, 5) == "HTTP/") {  // a new response: a redirect's or the final one
            reply->status_line.assign(line);
            reply->headers.clear();
            reply->body.clear();
        } else {
            reply->headers.append(line);
            // A known length is room made once; a length that cannot be had
            // leaves the body to grow as it comes.
            long long length = content_length(line);
            if (length > 0 && static_cast<unsigned long long>(length) < reply->body.max_size()) {
                try {
                    reply->body.reserve(static_cast<std::size_t>(length));
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
        reply->out_of_memory = true;
        return 0;
    }
    return size * count;
}

// One easy handle on its own multi handle, with what the handle points to.
class Transfer {
public:
    Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
        if (easy_ == nullptr || multi_ == nullptr) {
            close();
            raise_builtin(PyExc_MemoryError, "cannot create an HTTP transfer");
        }
        error_[0] = '\0';
    }
    ~Transfer() { close(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }
    CURLM* multi() const { return multi_; }
    const char* error() const { return error_; }
    char* error_buffer() { return error_; }
    curl_slist*& headers() { return headers_; }
    void attached() { attached_ = true; }
    void detach() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
        attached_ = false;
    }

    void close() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
        attached_ = false;
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (headers_ != nullptr) curl_slist_free_all(headers_);
        multi_ = nullptr;
        easy_ = nullptr;
        headers_ = nullptr;
    }

private:
    CURL* easy_;
    CURLM* multi_;
    curl_slist* headers_ = nullptr;
    bool attached_ = false;
    char error_[CURL_ERROR_SIZE];
};

template <typename T>
void set(CURL* easy, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        raise_builtin(PyExc_RuntimeError, std::string("libcurl: ") + curl_easy_strerror(code));
    }
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void configure(Transfer& t, const std::string& url, const std::string& scheme,
               const std::string& body, Reply& reply) {
    CURL* easy = t.easy();
    set(easy, CURLOPT_ERRORBUFFER, t.error_buffer());
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_URL, url.c_str());
    // Redirects are followed by form_post, never from https down to plain http.
    set(easy, CURLOPT_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // One new connection, closed after the call.
    set(easy, CURLOPT_FRESH_CONNECT, 1L);
    set(easy, CURLOPT_FORBID_REUSE, 1L);
    // The body and its length; libcurl sends the form content type. Its
    // "Expect: 100-continue" for larger bodies is switched off.
    set(easy, CURLOPT_POST, 1L);
    set(easy, CURLOPT_POSTFIELDS, body.c_str());
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    t.headers() = curl_slist_append(nullptr, "Expect:");
    if (t.headers() == nullptr) raise_builtin(PyExc_MemoryError, "cannot build the request headers");
    set(easy, CURLOPT_HTTPHEADER, t.headers());
    // TLS: the chain verified and the host name checked; the trusted
    // authorities are replaced as OpenSSL's environment variables say, as
    // Python's ssl does (libcurl itself does not read them).
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = env("SSL_CERT_FILE")) set(easy, CURLOPT_CAINFO, file);
    if (const char* dir = env("SSL_CERT_DIR")) set(easy, CURLOPT_CAPATH, dir);
    set(easy, CURLOPT_WRITEFUNCTION, &on_body);
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    set(easy, CURLOPT_HEADERFUNCTION, &on_header);
    set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&reply));
}

// Runs the transfer to its end without the lock, in slices, so Ctrl-C stops
// it. Returns libcurl's result of the transfer.
CURLcode run(Transfer& t) {
    CURLMcode added = curl_multi_add_handle(t.multi(), t.easy());
    if (added != CURLM_OK) {
        raise_builtin(PyExc_RuntimeError, std::string("libcurl: ") + curl_multi_strerror(added));
    }
    t.attached();
    CURLcode result = CURLE_OK;
    CURLMcode failure = CURLM_OK;
    wait_in_slices([&](int timeout_ms) {
        int running = 0;
        CURLMcode code = curl_multi_perform(t.multi(), &running);
        if (code == CURLM_OK && running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(t.multi(), &left)) {
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            }
            return true;
        }
        if (code == CURLM_OK) code = curl_multi_poll(t.multi(), nullptr, 0, timeout_ms, nullptr);
        if (code != CURLM_OK) {
            failure = code;
            return true;
        }
        return false;
    });
    if (failure != CURLM_OK) {
        raise_url_error(py::str(std::string("libcurl: ") + curl_multi_strerror(failure)));
    }
    return result;
}

// A transport or TLS failure: URLError whose reason is the OSError of the
// system error when the connection failed, libcurl's message otherwise.
[[noreturn]] void raise_transfer_error(const Transfer& t, CURLcode code) {
    long os_errno = 0;
    curl_easy_getinfo(t.easy(), CURLINFO_OS_ERRNO, &os_errno);
    std::string message = t.error()[0] != '\0' ? t.error() : curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT && os_errno != 0) {
        // OSError(errno, text) is the subclass for the errno (ConnectionRefusedError, ...).
        int number = static_cast<int>(os_errno);
        raise_url_error(py::handle(PyExc_OSError)(number, std::strerror(number)));
    }
    raise_url_error(py::str(message));
}

// A status that is not a success: HTTPError(url, code, reason, headers, body
// file), as urllib raises it.
[[noreturn]] void raise_http_error(const Transfer& t, long status, const Reply& reply) {
    char* effective = nullptr;
    curl_easy_getinfo(t.easy(), CURLINFO_EFFECTIVE_URL, &effective);
    std::string_view line(reply.status_line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string reason;
    std::size_t code_at = line.find(' ');
    if (code_at != std::string_view::npos) {
        std::size_t reason_at = line.find(' ', code_at + 1);
        if (reason_at != std::string_view::npos) reason = line.substr(reason_at + 1);
    }
    py::module_ io = py::module_::import("io");
    py::object headers = py::module_::import("http.client")
                             .attr("parse_headers")(io.attr("BytesIO")(py::bytes(reply.headers)));
    py::object body = io.attr("BytesIO")(py::bytes(reply.body));
    py::str url(effective != nullptr ? effective : "");
    py::str reason_text = decode(reason, "iso-8859-1");
    raise_python("urllib.error", "HTTPError",
                 py::make_tuple(url, status, reason_text, headers, body));
}

// The reply as strict UTF-8 text, without holding a large body twice: an
// ASCII body (the usual reply) is copied into its str in slices, and the
// pages of the body that have been copied are given back to the system as
// the copy goes on. `body` is used up. Other text is decoded whole.
py::str decode_reply(std::string& body) {
    constexpr std::size_t kSlice = std::size_t{1} << 24;
    std::size_t size = body.size();
    bool ascii = size >= 2 * kSlice &&
                 std::all_of(body.begin(), body.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return decode_utf8(body);
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (text == nullptr) throw py::error_already_set();
    auto* out = PyUnicode_1BYTE_DATA(text);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(body.data());
    std::uintptr_t released = (start + page - 1) / page * page;  // whole pages only
    for (std::size_t at = 0; at < size; at += kSlice) {
        std::size_t length = std::min(kSlice, size - at);
        std::memcpy(out + at, body.data() + at, length);
        std::uintptr_t copied = (start + at + length) / page * page;
        if (copied > released) {
            ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
            released = copied;
        }
    }
    std::string().swap(body);
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void form_post_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK) {
        raise_builtin(PyExc_ImportError,
                      std::string("libcurl cannot start: ") + curl_easy_strerror(code));
    }
}

std::string encode_form(const FormFields& fields) {
    std::string body;
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) body.push_back('&');
        first = false;
        append_escaped(body, name);
        body.push_back('=');
        append_value(body, value);
    }
    return body;
}

std::string form_post(const std::string& url, const FormFields& fields) {
    std::string body = encode_form(fields);
    std::string scheme = check_url(url);
    form_post_init();

    Reply reply;
    Transfer transfer;
    configure(transfer, url, scheme, body, reply);
    // Redirects as urllib follows them: 301, 302 and 303 turn the POST into
    // a GET; 307 and 308 keep the method, which urllib does for a GET only
    // (the form is never sent on elsewhere): any other answer is the reply.
    bool post = true;
    for (int redirects = 0;; ++redirects) {
        CURLcode code = run(transfer);
        transfer.detach();
        if (reply.out_of_memory) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        if (code != CURLE_OK) raise_transfer_error(transfer, code);
        long status = 0;
        curl_easy_getinfo(transfer.easy(), CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;  // Location resolved against the request's URL
        curl_easy_getinfo(transfer.easy(), CURLINFO_REDIRECT_URL, &location);
        bool keeps_method = status == 307 || status == 308;
        bool followed = location != nullptr && redirects < kMaxRedirects &&
                        (status == 301 || status == 302 || status == 303 ||
                         (keeps_method && !post));
        if (!followed) {
            if (status < 200 || status >= 300) raise_http_error(transfer, status, reply);
            return std::move(reply.body);
        }
        std::string next(location);
        set(transfer.easy(), CURLOPT_URL, next.c_str());
        if (post) set(transfer.easy(), CURLOPT_HTTPGET, 1L);
        post = false;
    }
}

py::str form_post_text(const std::string& url, const FormFields& fields) {
    std::string body = form_post(url, fields);
    return decode_reply(body);
}

}  // namespace toolkit
