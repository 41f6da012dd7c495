// Asio's TLS support, compiled once for whatever links the tls module.
#include <boost/asio/ssl/impl/src.hpp>
