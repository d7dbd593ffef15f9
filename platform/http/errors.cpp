// The fixed errors of http.hpp.
#include "platform/http/http.hpp"

namespace tarnisol::platform::http {

// Defines the fixed HTTP error values once, at namespace scope, each built by NewError from its
// message. A namespace-scope const has internal linkage in C++ unless an earlier declaration makes
// it extern, so these definitions depend on the included header to be visible to other translation
// units.
const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrHijacked = NewError("http: connection has been hijacked");
const Error ErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");
const Error ErrNotSupported = NewError("feature not supported");
const Error ErrMissingBody = NewError("http: request body is incomplete");
const Error ErrInvalidBody = NewError("http: invalid request body");
const Error ErrResponseHeaderTimeout = NewError("net/http: timeout awaiting response headers");
const Error ErrBodyTimeout = NewError("http: request body timeout");
const Error ErrWriteTimeout = NewError("http: response write timeout");
const Error ErrClientGone = NewError("http: client went away");

}  // namespace tarnisol::platform::http
