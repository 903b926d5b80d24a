// The one translation unit that compiles Asio (BOOST_ASIO_SEPARATE_COMPILATION is set for every
// target that links corvane_net).
#include <boost/asio/impl/src.hpp>
