// Asio's TLS layer, compiled once for the demo agent (Asio is built separately).
#include <boost/asio/ssl/impl/src.hpp>
