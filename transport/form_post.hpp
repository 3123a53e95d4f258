// Form POST over HTTP(S): the body form-urlencoded, one new connection per call.
#pragma once
#include <pybind11/pybind11.h>
#include <string>
#include <utility>
#include <vector>
namespace toolkit {
namespace py = pybind11;
// One form field: its name and value (str; bytes and other values are encoded as the form encoding says).
using FormFields = std::vector<std::pair<std::string, py::object>>;
// The request body: the fields form-urlencoded in order (blank as "+", upper-case hex).
std::string encode_form(const FormFields& fields);
// One POST of the encoded form to `url` on a new connection; the whole reply body as bytes.
// Redirects are followed as urllib follows them (a 307 or 308 to the POST is an HTTPError).
// Raises urllib.error.URLError / HTTPError / ValueError, and http.client.InvalidURL for a
// control character in the URL, as urllib would.
std::string form_post(const std::string& url, const FormFields& fields);
// The same, with the reply decoded as strict UTF-8.
py::str form_post_text(const std::string& url, const FormFields& fields);
// Initialises libcurl once per process; a module that posts calls it from its
// entry. Raises ImportError when libcurl cannot start.
void form_post_init();
}
