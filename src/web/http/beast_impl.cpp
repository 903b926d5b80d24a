// The one translation unit that compiles Beast (BOOST_BEAST_SEPARATE_COMPILATION) for every target
// that links corvane_web_http (Asio and its TLS layer come compiled with corvane_net).
#include <boost/beast/src.hpp>
