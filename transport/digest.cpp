/*
 * Hashes a str password with SHA-512 over its UTF-8 bytes, through OpenSSL's one-shot EVP_Digest,
 * and returns the digest as lower-case hex.
 */
#include "transport/digest.hpp"

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace toolkit {

py::str password_digest(const py::handle& password) {
    // Only str is accepted; bytes are refused too, with the actual type name in the message.
    if (!PyUnicode_Check(password.ptr())) {
        raise_builtin(PyExc_TypeError, std::string("password must be str, not ") +
                                           Py_TYPE(password.ptr())->tp_name);
    }
    std::string_view bytes = utf8_view(password);  // UnicodeEncodeError for a lone surrogate
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha512(), nullptr) != 1) {
        raise_builtin(PyExc_RuntimeError, "SHA-512 failed");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xA5 gives "a5"; the 64 digest bytes give 128
        // characters.
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 0x0F]);
    }
    return py::str(hex);
}

}  // namespace toolkit
