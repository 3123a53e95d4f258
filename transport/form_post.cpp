#include "transport/form_post.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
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

// ---- reply -----------------------------------------------------------------

// Redirects followed in one call, as urllib allows.
constexpr int kMaxRedirects = 10;

// Python's HTTP client's limits on a reply's head: bytes in one line, its
// line end included, and lines in one header block, its blank line included.
constexpr std::size_t kMaxLine = 65536;
constexpr int kMaxHeaders = 100;

// Slices in which a large body is copied out, giving its pages back as it goes.
constexpr std::size_t kSlice = std::size_t{1} << 24;

// From this size on a body is held in memory of its own.
constexpr std::size_t kLarge = 2 * kSlice;

// A reply body. A small one is an ordinary string, handed on as it is; a
// large one lives in anonymous memory that grows in place without a copy
// and is given back to the system page by page while it is copied out.
class ReplyBody {
public:
    ReplyBody() = default;
    ~ReplyBody() { clear(); }
    ReplyBody(const ReplyBody&) = delete;
    ReplyBody& operator=(const ReplyBody&) = delete;

    const char* data() const { return mapped_ != nullptr ? mapped_ : small_.data(); }
    std::size_t size() const { return mapped_ != nullptr ? size_ : small_.size(); }

    // Room for `capacity` bytes in all; false when the system has none.
    bool reserve(std::size_t capacity) {
        if (mapped_ == nullptr && capacity < kLarge) {
            try {
                small_.reserve(capacity);
            } catch (const std::exception&) {
                return false;
            }
            return true;
        }
        if (capacity <= capacity_) return true;
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        if (capacity > SIZE_MAX - page) return false;
        std::size_t bytes = (capacity + page - 1) / page * page;
        void* grown = mapped_ == nullptr
                          ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(mapped_, capacity_, bytes, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        if (mapped_ == nullptr) {  // the small body moves over once
            std::memcpy(grown, small_.data(), small_.size());
            size_ = small_.size();
            std::string().swap(small_);
        }
        mapped_ = static_cast<char*>(grown);
        capacity_ = bytes;
        return true;
    }

    bool append(const char* bytes, std::size_t count) {
        std::size_t size = this->size();
        if (count > SIZE_MAX - size) return false;
        if (mapped_ == nullptr && size + count < kLarge) {
            try {
                small_.append(bytes, count);  // grows geometrically
            } catch (const std::exception&) {
                return false;
            }
            return true;
        }
        if (count > capacity_ - size_) {
            std::size_t wanted = std::max(size + count, capacity_ + capacity_ / 2);
            if (!reserve(wanted) && !reserve(size + count)) return false;
        }
        std::memcpy(mapped_ + size_, bytes, count);
        size_ += count;
        return true;
    }

    // The body as a string; the body is used up.
    std::string take() {
        if (mapped_ == nullptr) return std::move(small_);
        std::string out;
        out.reserve(size_);
        drain([&](const char* data, std::size_t count) { out.append(data, count); });
        return out;
    }

    // Hands the body to `sink(bytes, count)` slice by slice, giving the pages
    // of each slice back once it has been taken, then frees the rest: a large
    // body and its copy are held together for one slice only.
    template <typename Sink>
    void drain(Sink&& sink) {
        if (mapped_ == nullptr) {
            sink(small_.data(), small_.size());
            clear();
            return;
        }
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t released = 0;
        for (std::size_t at = 0; at < size_; at += kSlice) {
            std::size_t length = std::min(kSlice, size_ - at);
            sink(mapped_ + at, length);
            std::size_t copied = (at + length) / page * page;
            if (copied > released) {
                ::madvise(mapped_ + released, copied - released, MADV_DONTNEED);
                released = copied;
            }
        }
        clear();
    }

    void clear() {
        if (mapped_ != nullptr) ::munmap(mapped_, capacity_);
        mapped_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        std::string().swap(small_);
    }

private:
    std::string small_;
    char* mapped_ = nullptr;  // the large body's memory, `capacity_` bytes
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What a callback refused to take; raised once the transfer has stopped.
enum class Refusal { none, out_of_memory, line_too_long, too_many_headers, conflicting_length };

struct Reply;
bool refuse(Reply& reply, Refusal refusal, std::string detail = {});

// A chunked body as libcurl passes it on undecoded: the data of the chunks
// goes to the body; the chunk extensions and the trailers after the last
// chunk are dropped, as Python's HTTP client drops them. libcurl parses the
// same bytes and fails the transfer on a framing error; this follows its
// reading, so that the two agree on where the last chunk ends.
class ChunkReader {
public:
    void reset() { *this = ChunkReader(); }

    // Feeds the next bytes; false when the reply is refused.
    bool feed(const char* data, std::size_t count, Reply& reply, ReplyBody& body) {
        std::size_t at = 0;
        while (at < count) {
            char c = data[at];
            switch (state_) {
            case State::size: {
                int digit = hex_digit(c);
                if (digit < 0) {
                    state_ = State::size_end;
                } else if (digits_ == 16) {
                    state_ = State::malformed;  // more than 64 bits
                } else {
                    left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                    ++digits_;
                    ++line_;
                    ++at;
                }
                break;
            }
            case State::size_end:  // a chunk extension, then the line end
                ++at;
                if (++line_ > kMaxLine) return refuse(reply, Refusal::line_too_long, "chunk size");
                if (c != '\n') break;
                line_ = 0;
                if (digits_ == 0) {
                    state_ = State::malformed;  // libcurl fails the transfer
                } else {
                    state_ = left_ == 0 ? State::trailers : State::data;
                }
                break;
            case State::data: {
                std::size_t length = static_cast<std::size_t>(
                    std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(count - at)));
                if (!body.append(data + at, length)) return refuse(reply, Refusal::out_of_memory);
                at += length;
                left_ -= length;
                if (left_ == 0) state_ = State::data_end;
                break;
            }
            case State::data_end:  // the line end after a chunk's data
                ++at;
                if (c == '\n') {
                    state_ = State::size;
                    digits_ = 0;
                } else if (c != '\r') {
                    state_ = State::malformed;
                }
                break;
            case State::trailers:
                ++at;
                if (++line_ > kMaxLine) return refuse(reply, Refusal::line_too_long, "trailer line");
                if (c != '\n') {
                    if (c != '\r') blank_ = false;
                    break;
                }
                if (blank_) state_ = State::done;  // the blank line that ends them
                blank_ = true;
                line_ = 0;
                break;
            case State::done:
            case State::malformed:
                return true;
            }
        }
        return true;
    }

    // Past the last chunk: the body is complete.
    bool ended() const { return state_ == State::trailers || state_ == State::done; }

private:
    enum class State { size, size_end, data, data_end, trailers, done, malformed };

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    State state_ = State::size;
    std::uint64_t left_ = 0;  // bytes of the chunk's data still to come
    int digits_ = 0;
    std::size_t line_ = 0;  // bytes of the current size or trailer line
    bool blank_ = true;     // nothing but a line end in the current trailer line
};

// The reply as it arrives, filled by libcurl's callbacks without the lock:
// the head of the final response (1xx informational ones are passed over),
// and the body, the one copy of it that the call keeps.
struct Reply {
    enum class Phase { status, headers, body };

    Phase phase = Phase::status;
    std::string status_line;
    std::string headers;
    int header_lines = 0;       // lines of the current block, its blank line included
    long long length = -1;      // the block's Content-Length
    bool chunked = false;       // the body comes undecoded in chunks
    ChunkReader chunks;
    ReplyBody body;
    Refusal refusal = Refusal::none;
    std::string detail;         // what was refused

    // Ready for the next response, a redirect's.
    void restart() {
        phase = Phase::status;
        chunks.reset();
        body.clear();
    }
};

bool refuse(Reply& reply, Refusal refusal, std::string detail) {
    reply.refusal = refusal;
    reply.detail = std::move(detail);
    return false;
}

bool ascii_lower_equal(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The value of a header line whose name is `name` (lower case), or nothing.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !ascii_lower_equal(line.substr(0, name.size()), name)) {
        return std::nullopt;
    }
    return line.substr(name.size() + 1);
}

// The items of a comma-separated header value, blanks around them removed.
template <typename Visit>
void each_item(std::string_view value, Visit&& visit) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        std::size_t first = item.find_first_not_of(" \t\r\n");
        std::size_t last = item.find_last_not_of(" \t\r\n");
        if (first != std::string_view::npos) visit(item.substr(first, last - first + 1));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Takes note of the Content-Length and Transfer-Encoding of a header line.
// Lengths that disagree, in one line or in several, make the body's end
// uncertain: the reply is refused.
bool read_header(Reply& reply, std::string_view line) {
    if (auto lengths = header_value(line, "content-length")) {
        bool conflict = false;
        each_item(*lengths, [&](std::string_view item) {
            long long length = 0;
            for (char c : item) {
                if (c < '0' || c > '9' || length > (LLONG_MAX - 9) / 10) return;  // libcurl's to judge
                length = length * 10 + (c - '0');
            }
            if (reply.length >= 0 && length != reply.length) conflict = true;
            reply.length = length;
        });
        if (conflict) return refuse(reply, Refusal::conflicting_length);
    } else if (auto codings = header_value(line, "transfer-encoding")) {
        each_item(*codings, [&](std::string_view item) {
            if (ascii_lower_equal(item, "chunked")) reply.chunked = true;
        });
    }
    return true;
}

// The status code of a status line ("HTTP/1.1 200 OK"), or 0.
int status_code(std::string_view line) {
    std::size_t at = line.find(' ');
    if (at == std::string_view::npos || line.size() < at + 4) return 0;
    int code = 0;
    for (std::size_t i = at + 1; i < at + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// The end of a header block: an informational response is followed by
// another block; any other is the reply, whose body comes next.
void end_block(Reply& reply) {
    int code = status_code(reply.status_line);
    if (code >= 100 && code < 200) {
        reply.phase = Reply::Phase::status;
        return;
    }
    reply.phase = Reply::Phase::body;
    // A known length is room made once; a length that cannot be had leaves
    // the body to grow as it comes.
    if (!reply.chunked && reply.length > 0 &&
        static_cast<unsigned long long>(reply.length) < SIZE_MAX / 2) {
        reply.body.reserve(static_cast<std::size_t>(reply.length));
    }
}

// Every line of each header block, as libcurl has read it. Only the first
// line of a block is a status line; lines after the final block (trailers,
// when libcurl decodes chunks itself) are not the reply's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::string_view line(data, size * count);
    try {
        switch (reply->phase) {
        case Reply::Phase::status:
            if (line.size() > kMaxLine) {
                refuse(*reply, Refusal::line_too_long, "status line");
                return 0;
            }
            reply->status_line.assign(line);
            reply->headers.clear();
            reply->header_lines = 0;
            reply->length = -1;
            reply->chunked = false;
            reply->phase = Reply::Phase::headers;
            break;
        case Reply::Phase::headers:
            if (line.size() > kMaxLine) {
                refuse(*reply, Refusal::line_too_long, "header line");
                return 0;
            }
            if (++reply->header_lines > kMaxHeaders) {
                refuse(*reply, Refusal::too_many_headers);
                return 0;
            }
            if (line == "\r\n" || line == "\n") {
                end_block(*reply);
            } else {
                reply->headers.append(line);
                if (!read_header(*reply, line)) return 0;
            }
            break;
        case Reply::Phase::body:
            break;
        }
    } catch (const std::exception&) {
        refuse(*reply, Refusal::out_of_memory);
        return 0;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    std::size_t bytes = size * count;
    if (reply->chunked) return reply->chunks.feed(data, bytes, *reply, reply->body) ? bytes : 0;
    if (!reply->body.append(data, bytes)) {
        refuse(*reply, Refusal::out_of_memory);
        return 0;
    }
    return bytes;
}

// ---- transfer --------------------------------------------------------------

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

// The TLS settings of Python's ssl, made on libcurl's OpenSSL context
// before the handshake: the trusted authorities are OpenSSL's defaults as
// SSL_CERT_FILE and SSL_CERT_DIR change them (a file that cannot be read is
// passed over, as ssl passes it over), and the certificate is matched to
// the host by OpenSSL: an IP address against the certificate's IP
// addresses only, a name against its names (partial wildcards refused).
CURLcode on_tls_context(CURL*, void* context, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    const auto* host = static_cast<const std::string*>(user);
    SSL_CTX_set_default_verify_paths(ctx);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool set = X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str()) == 1 ||
               X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size()) == 1;
    ERR_clear_error();
    return set ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// A part of a URL as libcurl reads it; empty when the URL cannot be read
// or has no such part.
std::string url_part(const std::string& url, CURLUPart part) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    char* text = nullptr;
    if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) {
        return {};
    }
    std::string value(text);
    curl_free(text);
    return value;
}

// The host of a URL as the TLS check takes it: an IPv6 address without its
// brackets.
std::string tls_host(const std::string& url) {
    std::string host = url_part(url, CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

void configure(Transfer& t, const std::string& url, const std::string& scheme,
               const std::string& body, Reply& reply, std::string& host) {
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
    // TLS: the chain verified and the host checked as Python's ssl does
    // (on_tls_context); libcurl loads no authorities and makes no host
    // check of its own.
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    host = tls_host(url);
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    set(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&host));
    // Chunks come undecoded (ChunkReader), so that no trailer reaches
    // libcurl's header parsing.
    set(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    // A proxy's answer to CONNECT is no block of the reply's.
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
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
    py::object body = io.attr("BytesIO")(py::bytes(reply.body.data(), reply.body.size()));
    py::str url(effective != nullptr ? effective : "");
    py::str reason_text = decode(reason, "iso-8859-1");
    raise_python("urllib.error", "HTTPError",
                 py::make_tuple(url, status, reason_text, headers, body));
}

// What a callback refused, raised as Python's HTTP client raises it for the
// same reply (lines and headers over its limits), or as URLError.
[[noreturn]] void raise_refusal(const Reply& reply) {
    switch (reply.refusal) {
    case Refusal::line_too_long:
        raise_python("http.client", "LineTooLong", py::make_tuple(reply.detail));
    case Refusal::too_many_headers:
        raise_python("http.client", "HTTPException",
                     py::make_tuple("got more than " + std::to_string(kMaxHeaders) + " headers"));
    case Refusal::conflicting_length:
        raise_url_error(py::str("conflicting Content-Length headers"));
    case Refusal::out_of_memory:
    case Refusal::none:
        break;
    }
    PyErr_NoMemory();
    throw py::error_already_set();
}

// A failed transfer. libcurl's own limit on a line of the head, a little
// over Python's, ends the transfer before a callback sees the line: it is
// the line too long that Python's client reports.
[[noreturn]] void raise_failure(const Transfer& t, CURLcode code, const Reply& reply) {
    if (reply.refusal != Refusal::none) raise_refusal(reply);
    const char* line = nullptr;
    if (code == CURLE_OUT_OF_MEMORY && reply.phase == Reply::Phase::status) {
        line = "status line";
    } else if (code == CURLE_OUT_OF_MEMORY && reply.phase == Reply::Phase::headers) {
        line = "header line";
    }
    if (line != nullptr) raise_python("http.client", "LineTooLong", py::make_tuple(line));
    raise_transfer_error(t, code);
}

// A redirect to a URL with a user name or password in it is not followed:
// urllib would take them for part of the host and fail, and libcurl would
// send them on. The error is Python's client's for such a host where it
// has one (a "port" that is not a number), URLError otherwise.
[[noreturn]] void refuse_credentials(const std::string& location) {
    py::object request = py::module_::import("urllib.request").attr("Request")(decode_utf8(location));
    py::module_::import("http.client").attr("HTTPConnection")(request.attr("host"));
    raise_url_error(py::str("redirect to a URL with credentials not followed"));
}

bool has_credentials(const std::string& url) {
    return !url_part(url, CURLUPART_USER).empty() || !url_part(url, CURLUPART_PASSWORD).empty();
}

// One POST of the encoded form, redirects followed; the reply in `reply`.
void post(const std::string& url, const FormFields& fields, Reply& reply) {
    std::string body = encode_form(fields);
    std::string scheme = check_url(url);
    form_post_init();

    Transfer transfer;
    std::string host;
    configure(transfer, url, scheme, body, reply, host);
    // Redirects as urllib follows them: 301, 302 and 303 turn the POST into
    // a GET; 307 and 308 keep the method, which urllib does for a GET only
    // (the form is never sent on elsewhere): any other answer is the reply.
    bool post = true;
    for (int redirects = 0;; ++redirects) {
        CURLcode code = run(transfer);
        transfer.detach();
        // libcurl still reads the trailers after the last chunk, and stops
        // on one longer than its own limit (a few KB): the body is whole by
        // then, and Python's client takes it.
        bool whole = code != CURLE_OK && reply.chunked && reply.chunks.ended();
        if ((code != CURLE_OK && !whole) || reply.refusal != Refusal::none) {
            raise_failure(transfer, code, reply);
        }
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
            return;
        }
        std::string next(location);
        if (has_credentials(next)) refuse_credentials(next);
        host = tls_host(next);
        set(transfer.easy(), CURLOPT_URL, next.c_str());
        if (post) set(transfer.easy(), CURLOPT_HTTPGET, 1L);
        post = false;
        reply.restart();
    }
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
    Reply reply;
    post(url, fields, reply);
    return reply.body.take();
}

// The reply as strict UTF-8 text, without holding a large body twice: an
// ASCII body (the usual reply) is copied into its str in slices, its pages
// given back as the copy goes on. Other text is decoded whole.
py::str form_post_text(const std::string& url, const FormFields& fields) {
    Reply reply;
    post(url, fields, reply);
    ReplyBody& body = reply.body;
    std::size_t size = body.size();
    bool ascii = size >= kLarge && std::all_of(body.data(), body.data() + size, [](char c) {
                     return static_cast<unsigned char>(c) < 0x80;
                 });
    if (!ascii) return decode_utf8({body.data(), size});
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (text == nullptr) throw py::error_already_set();
    auto* out = PyUnicode_1BYTE_DATA(text);
    body.drain([&](const char* data, std::size_t count) {
        std::memcpy(out, data, count);
        out += count;
    });
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace toolkit
