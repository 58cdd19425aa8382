// Asio's compiled part, TLS included, built once for the whole program:
// every target compiles Asio with BOOST_ASIO_SEPARATE_COMPILATION (see
// CMakeLists.txt), so its headers only declare what is defined here.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
