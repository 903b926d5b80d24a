// The one translation unit that compiles Beast (BOOST_BEAST_SEPARATE_COMPILATION) and Asio's TLS
// layer (BOOST_ASIO_SEPARATE_COMPILATION, set by corvane_net) for every target that links
// corvane_web_http.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
