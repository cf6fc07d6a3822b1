// The non-template parts of Boost.Asio (with its TLS layer) and Boost.Beast, compiled once for
// every target that links asio_beast (their separate-compilation mode).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
